#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "krn/audio/reverb.hpp"
#include "krn/audio/room_geometry.hpp"
#include "krn/audio/wav.hpp"
#include "krn/core/config.hpp"
#include "krn/core/error.hpp"

namespace krn::audio {

// Where and how loud one first-order echo of a line arrives, and what its
// surface does to it; the echo's samples come from a ReflectionFilter.
struct ReflectionPath {
  std::size_t delay_left = 0;  // frames after the earlier direct arrival
  std::size_t delay_right = 0;
  float gain_left = 0.0f;
  float gain_right = 0.0f;
  double distance = 0.0;              // mean of the image's two ear distances, metres
  double absorption_cutoff_hz = 0.0;  // the surface's low-pass
};

// A path's sound: air absorption at its distance, then the surface's low-pass
// in double precision unless its cut-off is at the top of the band. Stepped
// one sample at a time, so the echo can go straight into a frame buffer.
class ReflectionFilter {
 public:
  ReflectionFilter(const ReflectionPath& path, const core::AudioConfig& config, std::uint32_t sample_rate);

  float step(float x) {
    const float aired = air_.step(x);
    return lowpass_ ? static_cast<float>(lowpass_->step(static_cast<double>(aired))) : aired;
  }

 private:
  AirFilter air_;
  std::optional<Biquad> lowpass_;
};

// One first-order echo of a line off one room surface, with its own samples.
struct EarlyReflection {
  std::vector<float> samples;
  std::size_t delay_left = 0;  // frames after the earlier direct arrival
  std::size_t delay_right = 0;
  float gain_left = 0.0f;
  float gain_right = 0.0f;
};

// The image sources of floor, ceiling, left and right wall, back and front
// wall, in that order; surfaces with no reflection are left out. Fails when
// the room is too small for the model.
Result<std::vector<ReflectionPath>> early_reflection_paths(double distance, double azimuth, double base_gain,
                                                           const core::AudioConfig& config, const RoomGeometry& room,
                                                           double source_height, std::uint32_t sample_rate,
                                                           std::size_t direct_delay);

// The same paths, each with the signal's reflected copy.
Result<std::vector<EarlyReflection>> compute_early_reflections(std::span<const float> signal, double distance,
                                                               double azimuth, double base_gain,
                                                               const core::AudioConfig& config,
                                                               const RoomGeometry& room, double source_height,
                                                               std::uint32_t sample_rate, std::size_t direct_delay);

// Adds every path's reflected copy of the signal into the frames: left frame
// delay_left + i gets gain_left * r[i], right frame delay_right + i gets
// r[i] * gain_right. Each frame receives its additions in path order, exactly
// as when the paths are added one after another, while the filters of all
// paths run side by side. The frames must hold every delay plus the signal.
void add_reflections(std::span<Frame> frames, std::span<const float> signal, std::span<const ReflectionPath> paths,
                     const core::AudioConfig& config, std::uint32_t sample_rate);

}  // namespace krn::audio
