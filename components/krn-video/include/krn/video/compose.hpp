#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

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
// a video as long as the sound track; nothing else is kept. From the render
// file's making to the output's replacement, SIGINT, SIGTERM and SIGHUP
// end the render and leave the earlier output as it was. Run it on the
// main thread: its children die with the thread that starts them.
Result<void> compose_video(const ComposeArgs& args, const FrameFormat& format = {});

// Test seam: called with the signal watch's stop token once the render file
// and the filter graph are made, just before ffmpeg starts (nullptr: none).
using RenderStartHook = void (*)(const std::stop_token& interrupted);
void set_render_start_hook_for_tests(RenderStartHook hook);

}  // namespace krn::video
