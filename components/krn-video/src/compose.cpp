#include "krn/video/compose.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "krn/core/number.hpp"
#include "krn/core/text_file.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/platform/child_process.hpp"
#include "krn/platform/ctrl_c.hpp"
#include "krn/platform/files.hpp"
#include "krn/platform/memory_file.hpp"
#include "krn/video/ffmpeg_args.hpp"
#include "krn/video/ffprobe.hpp"
#include "krn/video/scene_map.hpp"
#include "krn/video/srt_timing.hpp"
#include "krn/video/temporary_output.hpp"
#include "krn/core/white_space.hpp"
#include "ffmpeg_run.hpp"

namespace krn::video {

namespace {

using platform::path_exists;

// The exit in the form error messages show it: "code 1" or "no code, signal 9".
std::string exit_text(const platform::ChildExit& exit) {
  if (exit.code) return fmt::format("code {}", *exit.code);
  return fmt::format("no code, signal {}", exit.signal);
}

std::string shown(const std::filesystem::path& path) { return core::lossy_utf8(path.native()); }

// ffmpeg reads a name like "a:b/x.wav" as a protocol and one starting with
// "-" as an option; an absolute path is always a plain file to it.
std::filesystem::path media_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

// Rendering over a file that the render reads would destroy it, however the
// two names are spelled.
Result<void> check_output_is_no_input(const std::filesystem::path& output,
                                      const std::vector<std::filesystem::path>& inputs) {
  for (const auto& input : inputs) {
    std::error_code ec;
    if (std::filesystem::equivalent(output, input, ec) && !ec) {
      return fail(fmt::format("出力ファイルが入力ファイルと同じです: {} ({})", shown(output), shown(input)));
    }
  }
  return {};
}

// Clips get their length, pictures the demuxer that reads them; a picture
// that does not decode would keep ffmpeg looping over it for ever. A
// picture used by many paragraphs is probed once.
Result<void> probe_assets(std::vector<SceneAsset>& assets) {
  std::map<std::string, std::string> demuxers;
  for (size_t k = 0; k < assets.size(); ++k) {
    SceneAsset& asset = assets[k];
    if (asset.is_video) {
      auto length = probe_duration(media_path(asset.path));
      if (!length) return fail(length.error());
      asset.video_duration_s = *length;
      continue;
    }
    auto known = demuxers.find(asset.path);
    if (known == demuxers.end()) {
      auto demuxer = probe_picture(media_path(asset.path));
      if (!demuxer)
        return fail(demuxer.error().wrap(fmt::format("scene_map.json: 段落番号 {} の画像を読めません", k + 1)));
      known = demuxers.emplace(asset.path, *demuxer).first;
    }
    asset.demuxer = known->second;
  }
  return {};
}

// As one argument a long graph passes the system's limit for one argument
// (128 KiB, about 650 paragraphs): ffmpeg reads it from a file instead. The
// file lives in memory and only ffmpeg is given it, so nothing is left on
// disk however compose ends.
Result<platform::MemoryFile> move_graph_to_memory(std::vector<std::string>& args) {
  // Every path in the command is absolute: only the option has this text.
  auto option = std::find(args.begin(), args.end(), "-filter_complex");
  auto file = platform::MemoryFile::create("kestrune-filter-graph", option[1]);
  if (!file) return fail(os_error(file.error()).wrap("フィルタグラフを書き出せません"));
  option[0] = "-filter_complex_script";
  option[1] = file->path();
  return std::move(*file);
}

// The rendered file is a video as long as the sound track: ffmpeg may end
// with status 0 after failing to write its trailer. The video lasts whole
// frames, so up to one frame longer, and ffprobe prints microseconds. A
// long video on a slow disk takes long to read through.
Result<void> check_rendered(const std::filesystem::path& rendered, const std::filesystem::path& output, double audio_s,
                            const FrameFormat& format, std::stop_token stop) {
  std::error_code ec;
  std::uint64_t bytes = std::filesystem::file_size(rendered, ec);
  auto timeout = readback_timeout(ec ? std::nullopt : std::optional(bytes));
  auto length = probe_video_length(media_path(rendered), format.fps, timeout, std::move(stop));
  if (!length) return fail(length.error().wrap(fmt::format("ffmpeg の出力を動画として読めません: {}", shown(output))));
  constexpr double kPrinted = 2e-6;
  if (std::abs(*length - audio_s) > 1.0 / format.fps + kPrinted) {
    return fail(fmt::format("ffmpeg の出力の長さ {} 秒が音声の長さ {} 秒と合いません: {}", f64_text(*length),
                            f64_text(audio_s), shown(output)));
  }
  return {};
}

void write_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

constexpr const char* kInterrupted = "ユーザーにより中断されました";

std::atomic<RenderStartHook> render_start_hook{nullptr};

// What the render is made of, once every input was checked.
struct RenderPlan {
  std::filesystem::path audio;
  std::vector<SceneAsset> assets;
  std::vector<double> durations;
  std::optional<std::filesystem::path> burnt;
  double audio_s = 0.0;
};

// ffmpeg renders into `rendered`, which is then read back. A signal that
// reaches compose meanwhile is passed on to ffmpeg, or ends the readback.
Result<void> render(const RenderPlan& plan, const std::filesystem::path& output, const TemporaryOutput& rendered,
                    const FrameFormat& format, const platform::CtrlCWatch& watch) {
  auto ffmpeg =
      build_ffmpeg_args(media_path(plan.audio), plan.assets, plan.durations, media_path(rendered.path()), plan.burnt,
                        format);
  if (!ffmpeg) return fail(ffmpeg.error());
  auto graph = move_graph_to_memory(*ffmpeg);
  if (!graph) return fail(graph.error());
  if (RenderStartHook hook = render_start_hook.load()) hook(watch.token());
  if (watch.fired()) return fail(kInterrupted);

  if (path_exists(output)) {
    write_line(stderr, fmt::format("警告: 既存の出力ファイルを上書きします: {}", shown(output)));
  }

  std::fflush(stdout);
  // ffmpeg reads its keys from standard input: a terminal keeps them
  // working, anything else (a list a shell loop reads) is the caller's. A
  // terminal of which this is not the foreground job would stop ffmpeg.
  // compose runs on the main thread, so ffmpeg dies with the process.
  auto ran = run_ffmpeg(*ffmpeg,
                        {.null_stdin = !platform::stdin_is_foreground_terminal(),
                         .die_with_parent = true,
                         .inherit_fd = graph->fd()},
                        watch);
  if (!ran) return fail(os_error(ran.error()).wrap("ffmpeg の起動に失敗しました"));
  if (watch.fired()) return fail(kInterrupted);
  if (!ran->success()) return fail(fmt::format("ffmpeg が失敗しました (exit={})", exit_text(*ran)));
  return check_rendered(rendered.path(), output, plan.audio_s, format, watch.token());
}

}  // namespace

void set_render_start_hook_for_tests(RenderStartHook hook) { render_start_hook.store(hook); }

Result<void> compose_video(const ComposeArgs& args, const FrameFormat& format) {
  const std::filesystem::path& project = args.project_dir;
  std::string suffix = args.generation ? fmt::format("_{}", *args.generation) : "";

  std::filesystem::path scene_map_path = args.scene_map.value_or(project / "scene_map.json");
  std::filesystem::path output = args.output.value_or(exporter::numbered_path(project / "output.mp4", suffix));
  std::filesystem::path subtitles = exporter::numbered_path(project / "timeline" / "subtitles.srt", suffix);

  std::filesystem::path wav = exporter::numbered_path(project / "full_dialogue.wav", suffix);
  std::filesystem::path mp3 = exporter::numbered_path(project / "full_dialogue.mp3", suffix);
  std::filesystem::path audio;
  if (path_exists(wav)) {
    audio = wav;
  } else if (path_exists(mp3)) {
    audio = mp3;
  } else {
    return fail(
        fmt::format("{} に {} / {} が見つかりません", shown(project), shown(wav.filename()), shown(mp3.filename())));
  }

  auto srt = core::read_text_file(subtitles);
  if (!srt) return fail(srt.error().wrap(fmt::format("字幕を読めません: {}", shown(subtitles))));
  std::vector<double> marker_times;
  for (const auto& marker : scan_paragraph_markers(*srt)) marker_times.push_back(marker.start_s);

  auto total_s = probe_duration(media_path(audio));
  if (!total_s) return fail(total_s.error());
  auto segments = paragraph_segments(marker_times, *total_s);
  if (!segments) return fail(segments.error());

  auto map = load_scene_map(scene_map_path);
  if (!map) return fail(map.error());
  auto assets = resolve_scene_assets(*map, segments->size());
  if (!assets) return fail(assets.error());
  std::filesystem::path base_dir = asset_base_dir(scene_map_path);
  for (auto& asset : *assets) asset.path = resolve_asset_path(base_dir, asset.path);
  if (auto found = check_assets_exist(*assets); !found) return fail(found.error());

  std::vector<std::filesystem::path> inputs = {audio, subtitles, scene_map_path};
  for (const auto& asset : *assets) inputs.emplace_back(asset.path);
  if (auto distinct = check_output_is_no_input(output, inputs); !distinct) return fail(distinct.error());
  if (auto probed = probe_assets(*assets); !probed) return fail(probed.error());

  RenderPlan plan{audio, std::move(*assets), segment_durations(*segments), std::nullopt, *total_s};
  if (args.burn_subtitle) plan.burnt = media_path(subtitles);
  for (auto& asset : plan.assets) asset.path = media_path(asset.path).native();

  int late_signal = 0;
  {
    // From its first file until the rename, compose handles the signals
    // itself, so that it leaves nothing behind; before and after, they end
    // it at once.
    platform::CtrlCWatch watch;
    TemporaryOutput rendered(output);
    auto made = render(plan, output, rendered, format, watch);
    // What ffmpeg left is removed with the temporary output.
    if (watch.fired()) return fail(kInterrupted);
    if (!made) return fail(made.error());
    if (auto replaced = rendered.commit(); !replaced) return fail(replaced.error());
    late_signal = watch.signal();
  }
  // One that came while the output was being replaced gets its default
  // effect now, as it would have had after the rename.
  if (late_signal != 0) std::raise(late_signal);

  write_line(stdout, fmt::format("動画を生成しました: {}", shown(output)));
  return {};
}

}  // namespace krn::video
