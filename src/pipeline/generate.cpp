/*
 * Drives one generate command from arguments to exit result. Scripts and configuration are loaded
 * first, and the run fails at once if either cannot be read; parsing, engine setup and the project
 * batch follow. Parse failures do not stop the run: they join the batch's failure list and count
 * in the summary.
 */
#include "generate.hpp"

#include <fmt/format.h>

#include "batch.hpp"
#include "krn/platform/ctrl_c.hpp"
#include "engine_setup.hpp"
#include "krn/core/config.hpp"
#include "krn/core/log.hpp"
#include "krn/core/text_file.hpp"
#include "krn/platform/paths.hpp"
#include "logging/log_targets.hpp"
#include "logging/logging.hpp"
#include "parse_check.hpp"
#include "scripts.hpp"

namespace krn::app {

Result<> run_generate(const GenerateArgs& args) {
  // Declared first so that it goes last: the global file's queue is flushed
  // before the result is reported.
  LoggingGuards guards = init_logging(args.verbose);

  auto scripts = collect_scripts(args.scripts);
  if (!scripts) return fail(scripts.error());
  log::info(kAppTarget, "処理対象: {} 台本", scripts->size());

  const auto config_path = resolve_config_path(args.config, platform::current_exe());
  log::info(kAppTarget, "設定ファイル: {}", config_path.string());
  auto config = core::load_config(config_path);
  if (!config)
    return fail(config.error().wrap(fmt::format("設定ファイルの読み込みに失敗しました: {}", config_path.string())));

  auto [entries, failures] = parse_scripts_checked(*scripts, !args.no_strict);
  const RequiredEngines required = collect_required_engines(entries);
  auto registry = build_engine_registry(*config);
  if (!registry) return fail(registry.error());
  auto engines = std::make_shared<const engines::EngineRegistry>(std::move(*registry));
  start_required_engines(required, *engines);

  std::optional<BatchOutcome> outcome;
  {
    // The Ctrl+C watch lives only while the batch runs, so its token is what run_projects races
    // against.
    platform::CtrlCWatch ctrl_c;
    outcome = run_projects(std::move(entries), std::move(failures), engines, *config, guards.run_log, ctrl_c.token());
  }

  if (!outcome) {
    log::warn(kAppTarget, "中断(Ctrl+C)を検知しました。生成を打ち切り、出力ロックを解放します。");
    // Engines are stopped on the interrupted path too, before the run fails.
    engines::stop_all_engines(*engines);
    return fail("ユーザーにより中断されました");
  }

  engines::stop_all_engines(*engines);
  const std::size_t failed = outcome->failures.size();
  log::info(kSummaryTarget, "=== バッチ完了: 成功 {} / 失敗 {} (合計 {}) ===", outcome->succeeded, failed,
            outcome->succeeded + failed);
  for (const auto& failure : outcome->failures)
    log::warn(kAppTarget, "失敗: {} — {}", core::path_text(failure.script), failure.message);
  // Any failed script, parsing failures included, makes the run fail after the summary; for
  // example 3 succeeded and 1 failed logs a total of 4 and returns a failure.
  if (failed != 0) return fail(fmt::format("{} 台本が失敗しました", failed));
  return {};
}

}  // namespace krn::app
