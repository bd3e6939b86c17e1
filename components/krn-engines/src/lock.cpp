/*
 * Serializes engine start-up across processes with one exclusive lock file per engine key in the
 * engine folder. try_startup_lock makes a single non-blocking attempt. take_startup_lock repeats
 * that attempt every 100 ms until it holds the lock, the deadline passes or a stop is requested.
 */
#include "krn/engines/lock.hpp"

#include <fmt/format.h>

#include "krn/core/error.hpp"
#include "engine_folder.hpp"
#include "krn/core/log.hpp"
#include "stop_wait.hpp"

namespace krn::engines {

namespace {

constexpr std::string_view kTarget = "krn_engines::lock";

std::string lock_name(std::string_view key) { return fmt::format("kestrune_engine_{}.lock", key); }

void log_open_failure(std::string_view key, const std::string& cause) {
  log::warn(kTarget, "起動ロック {} を開けませんでした: {}", startup_lock_path(key).string(), cause);
}

}  // namespace

std::filesystem::path startup_lock_path(std::string_view key) { return engine_folder() / lock_name(key); }

Result<LockAttempt> try_startup_lock(std::string_view key) {
  auto folder = open_engine_folder();
  if (!folder) return tl::unexpected(folder.error());
  return platform::try_exclusive_lock(folder->get(), lock_name(key).c_str());
}

// An empty result covers open failures, timeout and stop alike. Only open failures are logged.
std::optional<platform::OwnedFd> take_startup_lock(std::string_view key, std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop) {
  using Status = LockAttempt::Status;
  for (;;) {
    auto attempt = try_startup_lock(key);
    if (!attempt) {
      log_open_failure(key, attempt.error().one_line());
      return std::nullopt;
    }
    switch (attempt->status) {
      case Status::acquired:
        return std::move(attempt->fd);
      case Status::failed:
        log_open_failure(key, os_error_text(attempt->error.code));
        return std::nullopt;
      case Status::busy:
        // The deadline is checked only after a busy attempt, so a free lock is still taken even
        // past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (!wait_unless_stopped(stop, std::chrono::milliseconds(100))) return std::nullopt;
        break;
    }
  }
}

}  // namespace krn::engines
