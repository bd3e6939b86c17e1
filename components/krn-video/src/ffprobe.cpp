#include "krn/video/ffprobe.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "krn/core/text_file.hpp"
#include "krn/platform/child_process.hpp"
#include "krn/core/white_space.hpp"

namespace krn::video {

namespace {

using platform::ChildExit;
constexpr std::chrono::milliseconds kPollInterval{20};
// What ffprobe names the demuxer of MP4, QuickTime and their kin.
constexpr std::string_view kMp4Demuxer = "mov,mp4,m4a,3gp,3g2,mj2";

struct ProbeRun {
  ChildExit exit;
  std::string output;
};

// The child's exit and whole standard output once it has ended by itself.
// It dies with the thread that starts it, which waits for it here.
Result<ProbeRun> run_probe(const std::vector<std::string>& args, std::chrono::seconds timeout,
                           const std::stop_token& stop) {
  auto child = platform::spawn_child(args, {.quiet = true, .capture_stdout = true, .die_with_parent = true});
  if (!child) return fail(os_error(child.error()));

  ProbeRun run;
  std::optional<ChildExit> ended;
  bool open = true;
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Reading while it runs keeps a chatty child from blocking on a full pipe.
    if (open) {
      auto more = platform::drain_stdout(*child, run.output);
      if (!more) {
        if (!ended) platform::kill_child(*child);
        platform::close_stdout(*child);
        return fail(os_error(more.error()));
      }
      open = *more;
    }
    if (!ended) {
      auto exit = platform::try_wait_child(*child);
      if (!exit) {
        platform::kill_child(*child);
        platform::close_stdout(*child);
        return fail(os_error(exit.error()));
      }
      ended = *exit;
    }
    if (ended && !open) break;
    if (stop.stop_requested()) {
      if (!ended) platform::kill_child(*child);
      platform::close_stdout(*child);
      return fail("中断されました");
    }
    // The limit also covers a descendant that keeps the pipe open after the exit.
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= timeout) {
      if (!ended) platform::kill_child(*child);
      platform::close_stdout(*child);
      return fail(fmt::format("{} 秒でタイムアウトしました", timeout.count()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  run.exit = *ended;
  platform::close_stdout(*child);
  return run;
}

Result<double> parse_f64(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  std::string_view digits = text;
  // from_chars takes no plus sign; a sign after it is still refused.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return fail("invalid float literal");
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid float literal");
  return value;
}

// ffprobe's standard output for the options, the path last, when it ran and succeeded.
Result<std::string> run_ffprobe(std::vector<std::string> args, const std::filesystem::path& path,
                                std::chrono::seconds timeout, const std::stop_token& stop = {}) {
  std::string shown = core::lossy_utf8(path.native());
  args.insert(args.begin(), {"ffprobe", "-v", "quiet"});
  args.push_back(path.native());
  auto run = run_probe(args, timeout, stop);
  if (!run) return fail(run.error().wrap(fmt::format("ffprobe の実行に失敗しました: {}", shown)));
  if (!run->exit.success()) return fail(fmt::format("ffprobe が失敗しました: {}", shown));
  return core::lossy_utf8(run->output);
}

// The value of every "key=value" line with that key, in output order.
std::vector<std::string> entry_values(std::string_view output, std::string_view key) {
  std::vector<std::string> values;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = core::trim_white_space(output.substr(0, end));
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      values.emplace_back(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return values;
}

// The first value of `key` in ffprobe's output, as a number.
Result<double> number_entry(const std::string& output, std::string_view key) {
  auto values = entry_values(output, key);
  auto value = parse_f64(values.empty() ? "" : values[0]);
  if (!value) return fail(value.error().wrap(fmt::format("ffprobe 出力を数値に変換できません: {}", output)));
  return *value;
}

}  // namespace

std::chrono::seconds readback_timeout(std::optional<std::uint64_t> bytes) {
  constexpr std::uint64_t kBytesPerSecond = 20'000'000;
  if (!bytes) return kProbeTimeout;
  std::uint64_t reading = *bytes / kBytesPerSecond + (*bytes % kBytesPerSecond != 0);
  return kProbeTimeout + std::chrono::seconds(reading);
}

Result<double> probe_duration(const std::filesystem::path& path, std::chrono::seconds timeout) {
  auto text = run_ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, path, timeout);
  if (!text) return fail(text.error());
  auto value = parse_f64(core::trim_white_space(*text));
  if (!value) return fail(value.error().wrap(fmt::format("ffprobe 出力を数値に変換できません: {}", *text)));
  return *value;
}

Result<std::string> probe_picture(const std::filesystem::path& path, std::chrono::seconds timeout) {
  // Decoding the frames, not only reading the header, finds a cut-off file.
  auto text = run_ffprobe({"-pattern_type", "none", "-select_streams", "v:0", "-count_frames", "-show_entries",
                           "stream=nb_read_frames:format=format_name", "-of", "default=noprint_wrappers=1"},
                          path, timeout);
  if (!text) return fail(text.error());
  auto frames = entry_values(*text, "nb_read_frames");
  auto demuxer = entry_values(*text, "format_name");
  // "N/A" when nothing decoded.
  std::string count = frames.empty() ? "" : frames[0];
  bool decoded =
      count.find_first_not_of("0123456789") == std::string::npos && count.find_first_not_of('0') != std::string::npos;
  if (!decoded || demuxer.empty()) {
    return fail(fmt::format("画像として復号できません: {}", core::lossy_utf8(path.native())));
  }
  return demuxer[0];
}

Result<double> probe_video_length(const std::filesystem::path& path, std::uint32_t fps, std::chrono::seconds timeout,
                                  std::stop_token stop) {
  auto text = run_ffprobe({"-select_streams", "v", "-show_entries", "stream=codec_type:format=duration,format_name",
                           "-of", "default=noprint_wrappers=1"},
                          path, timeout, stop);
  if (!text) return fail(text.error());
  std::string shown = core::lossy_utf8(path.native());
  if (entry_values(*text, "codec_type").empty()) return fail(fmt::format("映像がありません: {}", shown));
  // An MP4 or QuickTime file is measured by the length it states, which
  // ends with its last frame. Elsewhere that length may take in the sound
  // encoder's delay before the first frame or the sound's last frame after
  // the last one: the frames are counted instead, without decoding them.
  auto format = entry_values(*text, "format_name");
  if (format.empty() || format[0] != kMp4Demuxer) {
    text = run_ffprobe({"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                        "default=noprint_wrappers=1"},
                       path, timeout, stop);
    if (!text) return fail(text.error());
    auto count = number_entry(*text, "nb_read_packets");
    if (!count) return fail(count.error());
    return *count / fps;
  }
  return number_entry(*text, "duration");
}

}  // namespace krn::video
