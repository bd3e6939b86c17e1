/*
 * Builds one project's output. prepare_project_output makes the folders and a ProjectContext, and
 * generate_project runs the phases 準備, 合成, タイムライン and 書き出し in that order, sending each one to the
 * status sender. Lines go through LineTasks with the two steps line_steps builds, and their
 * results are gathered in script order. The timeline and the four exports use only the lines that
 * succeeded; failed lines turn the project into a failure only after everything has been exported.
 */
#include "project.hpp"

#include <map>
#include <thread>

#include "krn/core/log.hpp"
#include "krn/core/file_error.hpp"
#include "krn/core/text_file.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/export/output_set.hpp"
#include "line_tasks.hpp"
#include "logging/log_targets.hpp"
#include "speech_items.hpp"
#include "timeline_build.hpp"

namespace krn::app {

namespace {

// Passed as the limit to reserve_output_suffix.
constexpr std::uint32_t kOutputSetLimit = 100;

// A line missing from the output, kept so it can be logged after the exports.
struct DroppedLine {
  std::string text;
  std::string cast;
  std::string reason;
};

LineSteps line_steps(const ProjectContext& context) {
  LineSteps steps;
  steps.sample_rate = context.processor->config().sample_rate;
  // The lambdas copy the shared pointers, so the registry and processor live as long as the steps
  // do; the engine is looked up per line, and an unregistered name becomes a failed line.
  steps.synthesize = [engines = context.engines](const SpeechItem& item, std::stop_token stop) -> Result<void> {
    auto engine = engines::get_engine(*engines, item.cast.engine);
    if (!engine) return fail(fmt::format("engine '{}' not registered", item.cast.engine));
    return engine->synthesize(item.speech_text, item.cast, item.raw_path, stop);
  };
  steps.process = [processor = context.processor](const SpeechItem& item) {
    return processor->process_line(item.raw_path, item.out_path, item.cast, item.settings);
  };
  return steps;
}

}  // namespace

std::size_t audio_permits(std::size_t configured) {
  if (configured != 0) return configured;
  unsigned processors = std::thread::hardware_concurrency();
  // For example, 0 on a machine reporting 8 logical processors gives 8, and a configured 3 gives
  // 3.
  return processors != 0 ? processors : 4;
}

Result<ProjectContext> prepare_project_output(std::shared_ptr<const engines::EngineRegistry> engines,
                                              const core::Config& config, const std::filesystem::path& output_dir) {
  ProjectContext context;
  context.audio_dir = output_dir / "audio";
  context.output_dir = output_dir;
  // Folders are created before anything else; a failure returns without a context.
  if (auto made = create_folders(context.audio_dir); !made) return fail(made.error());
  if (auto made = create_folders(output_dir / "timeline"); !made) return fail(made.error());
  context.engines = std::move(engines);
  context.processor = std::make_shared<audio::AudioProcessor>(config.audio);
  context.voicevox = config.concurrency.voicevox;
  context.aivis = config.concurrency.aivis;
  context.xtts = config.concurrency.xtts;
  context.audio_process = audio_permits(config.concurrency.audio_process);
  context.crossfade_s = config.bgm.crossfade_s;
  context.se_fade_out_s = config.bgm.se_fade_out_s;
  context.sample_rate = config.audio.sample_rate;
  context.fcpxml_2997fps = config.export_.fcpxml_2997fps;
  return context;
}

audio::RoomAcoustics line_room(const ProjectContext& context, const SpeechItem& item) {
  return context.processor->line_acoustics(item.cast, item.settings);
}

Result<void> generate_project(const std::optional<StatusSender>& status, const ProjectContext& context,
                              const std::vector<core::Scene>& scenes, const std::optional<CancelFlag>& cancel,
                              std::stop_token stop) {
  send_status(status, PhaseStarted{"準備"});
  std::vector<SpeechItem> items = collect_speech_items(scenes, context.audio_dir);
  log::info(kAppTarget, "Phase1完了: {} 件の speech アイテムを登録しました。", items.size());
  const std::size_t total = items.size();
  send_status(status, PhaseStarted{"合成"});

  auto reservation = exporter::reserve_output_suffix(collect_output_paths(items, context.output_dir),
                                                     context.output_dir, kOutputSetLimit);
  if (!reservation) return fail(reservation.error());
  const std::string suffix = reservation->suffix;
  // An empty suffix means the plain names were free.
  if (!suffix.empty())
    log::warn(kAppTarget, "出力ファイルのいずれかが使用中のため、今回の生成一式を連番 {} で保存します。", suffix);
  // Every path takes the same suffix, so one run's files form a single numbered set.
  for (auto& item : items) {
    item.out_path = exporter::numbered_path(item.out_path, suffix);
    // A run beside another on the same project must not share its raw files:
    // each run removes its own after processing.
    item.raw_path = exporter::numbered_path(item.raw_path, suffix);
  }

  std::vector<audio::RoomAcoustics> rooms;
  rooms.reserve(items.size());
  for (const auto& item : items) rooms.push_back(line_room(context, item));
  // Impulse responses for every line's room are built before any line task starts; a failure here
  // ends the project with no synthesis.
  if (auto built = context.processor->prebuild_impulse_responses(rooms); !built) return fail(built.error());

  // Engines not named here fall back to the default worker count in LineTasks.
  LineLimits limits{{{"voicevox", context.voicevox}, {"aivis", context.aivis}, {"xtts", context.xtts}},
                    context.audio_process};
  std::map<LineKey, SpeechItem> results;
  std::vector<DroppedLine> dropped;
  {
    // Copied before items move into the runner, which then owns them.
    std::vector<std::pair<std::string, std::string>> pending;  // text and role, in script order
    pending.reserve(items.size());
    for (const auto& item : items) pending.emplace_back(item.speech_text, item.cast.role);

    LineTasks tasks(line_steps(context), limits, status, cancel);
    tasks.start(std::move(items));
    // Waiting in script order collects results in that order, whatever order the lines finish in.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto result = tasks.wait(i, stop);
      // Returning here destroys tasks, which stops its workers.
      if (!result) return fail("中断されました");  // dropped: the runner aborts the rest
      if (auto* done = std::get_if<LineDone>(&*result)) {
        results.emplace(done->item.key, std::move(done->item));
      } else if (auto* failed = std::get_if<LineFailed>(&*result)) {
        dropped.push_back({pending[i].first, pending[i].second, std::move(failed->reason)});
      } else {
        std::string reason = fmt::format("タスクパニック: {}", std::get<LinePanicked>(*result).description);
        log::error(kAppTarget, "{}", reason);
        dropped.push_back({pending[i].first, pending[i].second, std::move(reason)});
      }
    }
  }

  // Cancelled lines came back as done, so the flag is checked before they can reach the timeline.
  if (is_cancelled(cancel)) return fail("ユーザーによりキャンセルされました");
  log::info(kAppTarget, "Phase2完了: 全音声の合成・処理が終わりました。（失敗 {} 件）", dropped.size());
  send_status(status, PhaseStarted{"タイムライン"});

  core::Timeline timeline = build_timeline(scenes, results);
  log::info(kAppTarget, "Phase3完了: タイムライン構築が終わりました。");
  send_status(status, PhaseStarted{"書き出し"});

  exporter::Exporter view{context.output_dir,    timeline.events,     context.crossfade_s,
                          context.se_fade_out_s, context.sample_rate, context.fcpxml_2997fps};
  // The exports run in this order, and the first failure ends the project, leaving the later ones
  // unwritten.
  for (auto export_step :
       {exporter::export_srt, exporter::export_json, exporter::export_fcpxml, exporter::export_mix}) {
    if (auto written = export_step(view, suffix); !written) return fail(written.error());
  }
  log::info(kAppTarget, "--- Export Finished: {} ---", context.output_dir.string());

  // Only a project with no dropped line sends Finished.
  if (dropped.empty()) {
    send_status(status, Finished{});
    return {};
  }
  for (const auto& line : dropped)
    log::error(kAppTarget, "台詞欠落: cast={} text={} reason={}", line.cast, core::debug_quoted(line.text),
               line.reason);
  // The arguments are total lines, dropped lines and lines that succeeded.
  return fail(failure_summary(total, dropped.size(), total - dropped.size()));
}

}  // namespace krn::app
