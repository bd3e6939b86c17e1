#include "krn/video/ffmpeg_args.hpp"

#include <fmt/format.h>

#include "krn/core/number.hpp"
#include "krn/video/srt_timing.hpp"

namespace krn::video {

std::string escape_filter_path(const std::filesystem::path& path) {
  // Backslashes are ordinary file-name characters here, so they are escaped
  // like the rest rather than turned into separators.
  const std::string& text = path.native();
  std::string out;
  if (text.find('\'') == std::string::npos) {
    // Quoted for the graph; the option parser still sees ':', '=' and '\'.
    out += '\'';
    for (char c : text) {
      if (c == ':' || c == '=' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
    return out;
  }
  for (char c : text) {
    switch (c) {
      case ',':
      case ';':
      case '[':
      case ']':
        out += '\\';
        break;
      case ':':
      case '=':
        out += "\\\\";
        break;
      case '\'':
        out += "\\\\\\";
        break;
      case '\\':
        out += "\\\\\\";
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

Result<std::vector<std::string>> build_ffmpeg_args(const std::filesystem::path& audio,
                                                   std::span<const SceneAsset> assets,
                                                   std::span<const double> durations,
                                                   const std::filesystem::path& output,
                                                   const std::optional<std::filesystem::path>& subtitles,
                                                   const FrameFormat& format) {
  if (assets.size() != durations.size()) {
    return fail("assets と durations は同じ長さでなければならない");
  }
  if (assets.empty()) return fail("assets が空です");
  for (size_t j = 0; j < durations.size(); ++j) {
    if (!(durations[j] > 0.0)) {
      return fail(fmt::format("durations[{}] は0より大きくなければなりません: {}", j, f64_text(durations[j])));
    }
  }

  std::vector<std::string> args = {"ffmpeg", "-y", "-i", audio.native()};
  std::vector<std::string> pieces;
  std::string concat_inputs;
  std::vector<std::uint64_t> frames = slot_frames(durations, format.fps);
  size_t inputs = 0;
  for (size_t k = 0; k < assets.size(); ++k) {
    if (frames[k] == 0) continue;
    const SceneAsset& asset = assets[k];
    double seconds = static_cast<double>(frames[k]) / format.fps;
    if (!asset.is_video) {
      // That demuxer would take a "%d" or "*" in the name for a numbered or
      // matched sequence of files.
      if (asset.demuxer == "image2") args.insert(args.end(), {"-pattern_type", "none"});
      args.insert(args.end(), {"-loop", "1"});
    }
    args.insert(args.end(), {"-t", fmt::format("{:.3f}", seconds), "-i", asset.path});

    // An input cut by -t gives about the right number of frames, and concat
    // guesses a slot's end from the mean frame length (none for one frame):
    // one rate, the last frame held, and an exact count make every slot
    // its own whole frames, a short clip held to the end of its slot.
    size_t i = ++inputs;
    std::string label = fmt::format("v{}", i);
    pieces.push_back(fmt::format(
        "[{}:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1,setpts=PTS-STARTPTS,fps={},tpad=stop_mode=clone:stop={},trim=end_frame={}[{}]",
        i, format.width, format.height, format.width, format.height, format.fps, frames[k], frames[k], label));
    concat_inputs += fmt::format("[{}]", label);
  }
  // Times from the frame count, not from concat's guesses at slot ends.
  pieces.push_back(fmt::format("{}concat=n={}:v=1:a=0,setpts=N/{}/TB[vout]", concat_inputs, inputs, format.fps));
  std::string mapped = "[vout]";
  if (subtitles) {
    pieces.push_back(fmt::format("[vout]subtitles={}[vsub]", escape_filter_path(*subtitles)));
    mapped = "[vsub]";
  }

  // The pictures cover the audio to its end, so -shortest only trims the
  // part of the last frame that lies beyond it.
  args.push_back("-filter_complex");
  args.push_back(fmt::format("{}", fmt::join(pieces, ";")));
  args.insert(args.end(), {"-map", mapped, "-map", "0:a", "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-shortest", "-movflags", "+faststart", output.native()});
  return args;
}

}  // namespace krn::video
