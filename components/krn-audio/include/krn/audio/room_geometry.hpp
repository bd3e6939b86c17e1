#pragma once

#include <span>
#include <vector>

#include "krn/core/config.hpp"

namespace krn::audio {

// One line's room and listener placement, in metres.
struct RoomGeometry {
  double listener_dx = 0.0;  // offset from the room centre, across the room
  double listener_dy = 0.0;  // and along it
  double room_w = 0.0;
  double room_d = 0.0;
  double room_h = 0.0;
  double listener_z = 0.0;   // ear height
};

// The distance low-pass of air: a one-pole filter whose cut-off falls with
// distance; a plain copy when air_absorption_coeff is 0 or less.
std::vector<float> air_absorption(std::span<const float> signal, double distance,
                                  const core::AudioConfig& config);

}  // namespace krn::audio
