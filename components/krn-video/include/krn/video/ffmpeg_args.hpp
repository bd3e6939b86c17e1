#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "krn/core/error.hpp"
#include "krn/video/scene_map.hpp"

namespace krn::video {

inline constexpr std::uint32_t kVideoWidth = 1920;
inline constexpr std::uint32_t kVideoHeight = 1080;
inline constexpr std::uint32_t kVideoFps = 25;

struct FrameFormat {
  std::uint32_t width = kVideoWidth;
  std::uint32_t height = kVideoHeight;
  std::uint32_t fps = kVideoFps;
};

// The whole ffmpeg command line, program name first: one input per asset
// shown for its slot, the audio as the sound track, and the subtitles burnt
// in when a subtitles path is given. Each asset is shown for the whole
// frames its slot gets (slot_frames); a slot that gets none has no input.
Result<std::vector<std::string>> build_ffmpeg_args(const std::filesystem::path& audio,
                                                   std::span<const SceneAsset> assets,
                                                   std::span<const double> durations,
                                                   const std::filesystem::path& output,
                                                   const std::optional<std::filesystem::path>& subtitles,
                                                   const FrameFormat& format = {});

// The subtitles path as the value of the subtitles filter inside a filter
// graph: escaped for the filter's option parser and then for the graph.
std::string escape_filter_path(const std::filesystem::path& path);

}  // namespace krn::video
