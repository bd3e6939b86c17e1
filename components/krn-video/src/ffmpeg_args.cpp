#include "krn/video/ffmpeg_args.hpp"

#include <fmt/format.h>

#include "krn/core/number.hpp"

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

Result<std::vector<std::string>> build_ffmpeg_args(
    const std::filesystem::path& audio, std::span<const SceneAsset> assets,
    std::span<const double> durations, const std::filesystem::path& output,
    const std::optional<std::filesystem::path>& subtitles) {
  if (assets.size() != durations.size()) {
    return fail("assets と durations は同じ長さでなければならない");
  }
  if (assets.empty()) return fail("assets が空です");
  for (size_t j = 0; j < durations.size(); ++j) {
    if (!(durations[j] > 0.0)) {
      return fail(
          fmt::format("durations[{}] は0より大きくなければなりません: {}", j, f64_text(durations[j])));
    }
  }

  std::vector<std::string> args = {"ffmpeg", "-y", "-i", audio.native()};
  std::vector<std::string> pieces;
  std::string concat_inputs;
  for (size_t k = 0; k < assets.size(); ++k) {
    const SceneAsset& asset = assets[k];
    std::string duration = fmt::format("{:.3f}", durations[k]);
    if (!asset.is_video) args.insert(args.end(), {"-loop", "1"});
    args.insert(args.end(), {"-t", duration, "-i", asset.path});

    size_t i = k + 1;
    std::string input = fmt::format("{}:v", i);
    std::string label = fmt::format("v{}", i);
    double pad = asset.is_video && asset.video_duration_s ? durations[k] - *asset.video_duration_s : 0.0;
    std::string scaled = pad > 0.0 ? fmt::format("v{}pre", i) : label;
    pieces.push_back(fmt::format(
        "[{}]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1,setpts=PTS-STARTPTS[{}]",
        input, kVideoWidth, kVideoHeight, kVideoWidth, kVideoHeight, scaled));
    if (pad > 0.0) {
      // The clip's last frame is held for the rest of its slot.
      pieces.push_back(
          fmt::format("[{}]tpad=stop_mode=clone:stop_duration={:.3f}[{}]", scaled, pad, label));
    }
    concat_inputs += fmt::format("[{}]", label);
  }
  // Slots of different frame rates make concat's output variable-rate, which
  // the MP4 muxer's constant-rate sync turns into endless duplicated frames;
  // one common rate (the rate of still images) avoids that.
  pieces.push_back(fmt::format("{}concat=n={}:v=1:a=0,fps=25[vout]", concat_inputs, assets.size()));
  std::string mapped = "[vout]";
  if (subtitles) {
    pieces.push_back(fmt::format("[vout]subtitles={}[vsub]", escape_filter_path(*subtitles)));
    mapped = "[vsub]";
  }

  args.push_back("-filter_complex");
  args.push_back(fmt::format("{}", fmt::join(pieces, ";")));
  args.insert(args.end(), {"-map", mapped, "-map", "0:a", "-c:v", "libx264", "-crf", "18",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags",
                           "+faststart", output.native()});
  return args;
}

}  // namespace krn::video
