#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "krn/audio/reverb.hpp"
#include "krn/core/config.hpp"
#include "krn/core/error.hpp"
#include "krn/core/script.hpp"

namespace krn::audio {

// The key of a line's late reverb.
struct RoomAcoustics {
  double rt60 = 0.0;          // seconds, within 0.05..12
  std::size_t pre_delay = 0;  // samples at the configured rate

  bool operator==(const RoomAcoustics&) const = default;
};

// Turns an engine's WAV of one line into the stereo 16-bit file of the line
// spoken in the simulated room. One per project, shared by its line tasks.
class AudioProcessor {
 public:
  explicit AudioProcessor(core::AudioConfig config);

  // The room of a line; candidate_room_size counts only when the scene gives
  // neither all three dimensions nor a room_size.
  RoomAcoustics room_acoustics(const core::SceneSettings& scene, double candidate_room_size) const;

  // The room of a line, the candidate being its "room_size" parameter when a
  // number, else the scene's, else the configured one: the one key both the
  // prebuild and process_line use.
  RoomAcoustics line_acoustics(const core::Cast& cast, const core::SceneSettings& scene) const;

  // Builds every listed room's impulse response ahead of the line tasks;
  // fails when memory runs out.
  Result<void> prebuild_impulse_responses(std::span<const RoomAcoustics> rooms);

  // Writes the processed file and returns its number of stereo frames. Safe
  // to call from several threads at once.
  Result<std::size_t> process_line(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const core::Cast& cast, const core::SceneSettings& scene);

  const Reverb& reverb() const { return reverb_; }
  const core::AudioConfig& config() const { return config_; }

 private:
  Result<std::size_t> process(const std::filesystem::path& input, const std::filesystem::path& output,
                              const core::Cast& cast, const core::SceneSettings& scene);

  Reverb reverb_;
  core::AudioConfig config_;
};

}  // namespace krn::audio
