#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "krn/audio/processor.hpp"
#include "krn/core/config.hpp"
#include "krn/core/error.hpp"
#include "krn/core/script.hpp"
#include "krn/engines/engine.hpp"
#include "line_records.hpp"

namespace krn::app {

// What a project's pipeline and its line tasks read; fixed once built.
struct ProjectContext {
  std::filesystem::path audio_dir;
  std::filesystem::path output_dir;
  std::shared_ptr<const engines::EngineRegistry> engines;
  std::shared_ptr<audio::AudioProcessor> processor;
  std::size_t voicevox = 1;
  std::size_t aivis = 1;
  std::size_t xtts = 1;
  std::size_t audio_process = 1;
  double crossfade_s = 0.0;
  double se_fade_out_s = 0.0;
  std::uint32_t sample_rate = 0;
  bool fcpxml_2997fps = false;
};

// The configured audio limit, or the number of logical processors for 0
// (4 when the system cannot tell).
std::size_t audio_permits(std::size_t configured);

// Creates the project's audio and timeline folders and its context.
Result<ProjectContext> prepare_project_output(std::shared_ptr<const engines::EngineRegistry> engines,
                                              const core::Config& config, const std::filesystem::path& output_dir);

// The room a line's late reverb is keyed by.
audio::RoomAcoustics line_room(const ProjectContext& context, const SpeechItem& item);

// Generates one project: speech items, output set, line tasks, timeline, the
// four exports. Returns early, releasing its output set, when `stop` asks.
Result<void> generate_project(const std::optional<StatusSender>& status, const ProjectContext& context,
                              const std::vector<core::Scene>& scenes, const std::optional<CancelFlag>& cancel,
                              std::stop_token stop = {});

}  // namespace krn::app
