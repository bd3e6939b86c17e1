#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "krn/core/error.hpp"
#include "krn/video/ffmpeg_args.hpp"

namespace krn::video {

// The compose command line.
struct ComposeArgs {
  std::filesystem::path project_dir{};
  std::optional<std::filesystem::path> scene_map{};
  bool burn_subtitle = false;
  std::optional<std::filesystem::path> output{};
  std::optional<std::uint32_t> generation{};
};

// Renders a generated project into an MP4 through ffmpeg: one picture or
// clip per paragraph, the mixed dialogue as sound track. Writes its console
// lines itself. ffmpeg renders beside the output, which is replaced only by
// a video as long as the sound track; nothing else is kept.
Result<void> compose_video(const ComposeArgs& args, const FrameFormat& format = {});

}  // namespace krn::video
