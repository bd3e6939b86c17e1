#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "krn/audio/room_geometry.hpp"
#include "krn/core/config.hpp"
#include "krn/core/error.hpp"

namespace krn::audio {

// One first-order echo of a line off one room surface.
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
Result<std::vector<EarlyReflection>> compute_early_reflections(
    std::span<const float> signal, double distance, double azimuth, double base_gain,
    const core::AudioConfig& config, const RoomGeometry& room, double source_height,
    std::uint32_t sample_rate, std::size_t direct_delay);

}  // namespace krn::audio
