#include "krn/engines/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "engine_folder.hpp"
#include "krn/core/log.hpp"
#include "krn/engines/engine_key.hpp"
#include "krn/engines/engine_process.hpp"
#include "krn/engines/lock.hpp"
#include "krn/platform/launch.hpp"
#include "krn/platform/lifetime_token.hpp"
#include "stop_wait.hpp"

namespace krn::engines {
namespace {

constexpr std::string_view kTarget = "krn_engines::process";

// A keeper signals its server's group with SIGTERM and waits this long
// before SIGKILL.
constexpr std::chrono::milliseconds kKeeperGrace{3000};

// A keeper holds the token exclusively only while it ends its server; a
// hold that stays refused longer than this is an error.
constexpr std::chrono::seconds kTokenWait{10};

// A health check gets the time left before its deadline, yet never less
// than this: a look taken at the deadline is still a real one.
constexpr std::chrono::milliseconds kShortestCheck{1000};

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, kShortestCheck);
}

Error stopped(std::string_view name) { return Error(fmt::format("{}: ユーザーにより中断されました", name)); }

std::string token_name(std::string_view key) { return fmt::format("kestrune_engine_{}.token", key); }

Error job_error(std::string_view name, const std::string& cause) {
  return Error(fmt::format("{}: Job Object の作成に失敗しました: {}", name, cause));
}

// This instance's "job handle": the token held shared.
Result<platform::OwnedFd> open_engine_job(std::string_view name, int folder, const std::string& token,
                                          std::stop_token stop) {
  auto give_up = std::chrono::steady_clock::now() + kTokenWait;
  for (;;) {
    auto held = platform::hold_lifetime_token(folder, token.c_str());
    if (held) return std::move(*held);
    if (held.error().code != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up)
      return tl::unexpected(job_error(name, os_error_text(held.error().code)));
    // A keeper is ending the previous server of this key.
    if (!wait_unless_stopped(stop, std::chrono::milliseconds(100))) return tl::unexpected(stopped(name));
  }
}

struct Spawned {
  platform::ProcessId pid;
  bool assigned;
};

Error start_error(std::string_view name, std::string_view exe, int code) {
  if (code == ENOENT) return Error(fmt::format("{}: 実行ファイルが見つかりません: {}", name, exe));
  return Error(fmt::format("{}: プロセスの起動に失敗しました: {}", name, os_error_text(code)));
}

// Nothing when the token's name no longer leads to the held file: a
// signalled keeper is ending the server of that file, and the start begins
// again from the token.
Result<std::optional<Spawned>> spawn_in_job(std::string_view name, const std::string& exe,
                                            const std::vector<std::string>& args, const platform::TokenHold& job) {
  platform::LaunchPlan plan{exe, args};
  auto kept = platform::launch_kept(plan, job, kKeeperGrace);
  if (kept) return Spawned{*kept, true};
  switch (kept.error().stage) {
    case platform::LaunchError::Stage::moved:
      return std::nullopt;
    case platform::LaunchError::Stage::start:
      return tl::unexpected(start_error(name, exe, kept.error().error));
    case platform::LaunchError::Stage::resume:
      return fail(
          fmt::format("{}: 起動したプロセスを再開できませんでした: {}", name, os_error_text(kept.error().error)));
    case platform::LaunchError::Stage::keeper:
      break;
  }
  // Nothing was started yet: a server that cannot be started either gets
  // only its start error, and the warning follows a successful start.
  auto direct = platform::launch_direct(plan);
  if (!direct) return tl::unexpected(start_error(name, exe, direct.error().code));
  log::warn(kTarget,
            "[{}] プロセスを Job Object に割り当てられませんでした(孫プロセスは終了対象外になる可能性があります): {}",
            name, os_error_text(kept.error().error));
  return Spawned{*direct, false};
}

void store_record(ProcessSlot& slot, std::unique_ptr<EngineProcess> record) {
  std::lock_guard lock(slot.mutex);
  slot.record = std::move(record);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::filesystem::path engine_token_path(std::string_view key) { return engine_folder() / token_name(key); }

ProcessSlot::ProcessSlot() = default;
ProcessSlot::~ProcessSlot() = default;

Result<void> ensure_engine_running(const EngineLaunch& launch, const HealthCheck& health_check, ProcessSlot& slot,
                                   std::stop_token stop) {
  const std::string& name = launch.name;
  std::string key = engine_key(name, launch.url);
  auto deadline = std::chrono::steady_clock::now() + launch.startup_timeout;

  // Held until this function returns: across the job, the health check,
  // the launch and the whole readiness wait.
  std::optional<platform::OwnedFd> startup_lock = take_startup_lock(key, deadline, stop);
  if (stop.stop_requested()) return tl::unexpected(stopped(name));
  if (!startup_lock) log::warn(kTarget, "[{}] 起動ロックを取得できませんでした。排他せずに続行します。", name);

  auto folder = open_engine_folder();
  if (!folder) return tl::unexpected(job_error(name, folder.error().one_line()));
  const std::string token = token_name(key);
  const std::string folder_path = engine_folder().string();
  for (;;) {
    auto job = open_engine_job(name, folder->get(), token, stop);
    if (!job) return tl::unexpected(job.error());

    if (health_check(stop, time_left(deadline))) {
      log::info(kTarget, "[{}] 既に起動しています。", name);
      store_record(slot, std::make_unique<EngineProcess>(std::move(*job), std::nullopt, true));
      return {};
    }
    if (stop.stop_requested()) return tl::unexpected(stopped(name));

    if (!launch.exe_path)
      return fail(fmt::format("{}: サーバーに接続できず、exe_path も未設定のため起動できません", name));
    log::info(kTarget, "[{}] 起動を確認できません。プロセスを起動します: {} {}", name, *launch.exe_path,
              joined(launch.args));
    auto spawned = spawn_in_job(name, *launch.exe_path, launch.args,
                                {folder->get(), token.c_str(), job->get(), folder_path.c_str()});
    if (!spawned) return tl::unexpected(spawned.error());
    if (*spawned) {
      // Stored before any readiness check, so a server that never answers
      // is still released later.
      store_record(slot, std::make_unique<EngineProcess>(std::move(*job), (*spawned)->pid, (*spawned)->assigned));
      break;
    }
    // The hold on the old file goes with `job`. The file now at the name is
    // held by the ending keeper until it is gone: the next round waits for
    // that, then joins a server that another run launched meanwhile or
    // launches one under a keeper of its own.
    log::info(kTarget, "[{}] エンジンが終了処理中のため、終了を待ってから起動し直します。", name);
  }

  const long long checks = std::max<long long>(1, launch.startup_timeout.count());
  // The readiness checks have a window of their own, one second per check,
  // as the lock wait had: a server that hangs cannot stretch it.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(checks);
  for (long long i = 0; i < checks; ++i) {
    if (!wait_unless_stopped(stop, std::chrono::seconds(1))) return tl::unexpected(stopped(name));
    if (health_check(stop, time_left(ready_by))) {
      log::info(kTarget, "[{}] エンジンの起動を確認しました。", name);
      return {};
    }
    if (stop.stop_requested()) return tl::unexpected(stopped(name));
    if (std::chrono::steady_clock::now() >= ready_by) break;
  }
  return fail(fmt::format("{}: 起動待機が {} 秒でタイムアウトしました", name, checks));
}

void release_engine_process(std::string_view name, ProcessSlot& slot) {
  std::lock_guard lock(slot.mutex);
  std::unique_ptr<EngineProcess> record = std::move(slot.record);
  if (!record) return;
  log::info(kTarget, "[{}] エンジンへの参照を解放します（最後の利用者ならエンジンも終了します）。", name);
  if (record->child() && !record->assigned()) {
    log::warn(kTarget, "[{}] Job Object 未割当のため、起動したプロセスを直接終了します。", name);
    platform::kill_child(*record->child());
  }
  record.reset();
}

}  // namespace krn::engines
