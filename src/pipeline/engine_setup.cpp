/*
 * Turns the configuration into a registry of speech engines and starts the ones the parsed scripts
 * use. collect_required_engines gathers engine names from every cast. build_engine_registry
 * creates the three engines over one HTTP client. start_required_engines launches the needed ones
 * on parallel threads and waits for all of them before it logs. A start failure is only a warning;
 * scripts that use that engine fail later.
 */
#include "engine_setup.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "krn/core/log.hpp"
#include "krn/engines/discover.hpp"
#include "krn/engines/http_client.hpp"
#include "krn/engines/http_engine.hpp"
#include "krn/engines/xtts_engine.hpp"
#include "logging/log_targets.hpp"

namespace krn::app {

namespace {

constexpr std::uint64_t kDefaultStartupTimeoutS = 60;

engines::EngineLaunch launch_settings(std::string name, const core::EngineUrl& url,
                                      std::optional<std::string> exe_path) {
  engines::EngineLaunch launch;
  launch.name = std::move(name);
  launch.url = url.url;
  launch.exe_path = std::move(exe_path);
  launch.args = url.args;
  // Seconds beyond what a duration holds are as good as for ever.
  std::uint64_t seconds = url.startup_timeout_s.value_or(kDefaultStartupTimeoutS);
  // The cap is a thousandth of the largest count std::chrono::seconds holds, so the capped value
  // still fits when multiplied by 1000.
  constexpr std::uint64_t kMaxSeconds = std::chrono::seconds::max().count() / 1000;
  launch.startup_timeout = std::chrono::seconds(std::min(seconds, kMaxSeconds));
  return launch;
}

struct StartTask {
  std::string name;
  std::shared_ptr<engines::Engine> engine;
  std::optional<Result<void>> result;
};

}  // namespace

RequiredEngines collect_required_engines(std::span<const ScriptEntry> entries) {
  RequiredEngines required;
  for (const auto& entry : entries)
    for (const auto& scene : entry.scenes)
      for (const auto& [role, cast] : scene.casts) required.insert(cast.engine);
  log::info(kAppTarget, "使用予定のエンジン: {}", fmt::join(required, ", "));
  return required;
}

void register_engine(engines::EngineRegistry& registry, const std::string& name,
                     std::shared_ptr<engines::Engine> engine) {
  registry.insert_or_assign(name, std::move(engine));
}

Result<engines::EngineRegistry> build_engine_registry(const core::Config& config) {
  auto client = engines::HttpClient::create(config.http);
  // Without the shared client no engine is registered and the whole registry fails.
  if (!client) return fail(client.error().wrap("共有 HTTP クライアントを作成できません"));
  std::shared_ptr<const engines::HttpClient> shared = *client;

  engines::EngineRegistry registry;
  for (const auto& [name, url] : {std::pair{"voicevox", &config.voicevox}, std::pair{"aivis", &config.aivis}}) {
    // Only these two look for an executable by discovery; xtts below takes its configured path as
    // it stands.
    auto exe = engines::discover_exe_path(name, url->exe_path);
    register_engine(registry, name,
                    std::make_shared<engines::HttpEngine>(launch_settings(name, *url, std::move(exe)), shared));
  }
  register_engine(
      registry, "xtts",
      std::make_shared<engines::XttsEngine>(launch_settings("xtts", config.xtts, config.xtts.exe_path), shared));
  return registry;
}

void start_required_engines(const RequiredEngines& required, const engines::EngineRegistry& registry) {
  std::vector<StartTask> tasks;
  for (const auto& name : required) {
    if (auto engine = engines::get_engine(registry, name)) {
      // Names with no registered engine get no task, so they get no result line below.
      tasks.push_back(StartTask{name, std::move(engine), std::nullopt});
    } else {
      log::warn(kAppTarget, "[{}] 未登録のエンジンが要求されました。スキップします。", name);
    }
  }

  {
    // Each jthread joins when this vector is destroyed at the block's end; tasks is not resized
    // after this point, so the references the threads hold stay valid.
    std::vector<std::jthread> running;
    running.reserve(tasks.size());
    for (auto& task : tasks)
      running.emplace_back([&task] {
        task.result = task.engine->start({});
        // Drops the task's engine reference on the worker thread once its start has returned.
        task.engine.reset();
      });
  }  // every start has finished here

  for (const auto& task : tasks) {
    // Every result is set here, since all threads have joined.
    if (*task.result) {
      log::info(kAppTarget, "[{}] エンジン起動完了。", task.name);
    } else {
      log::warn(kAppTarget, "[{}] エンジン起動に失敗しました（このエンジンを使う台本は失敗します）: {}", task.name,
                task.result->error().one_line());
    }
  }
}

}  // namespace krn::app
