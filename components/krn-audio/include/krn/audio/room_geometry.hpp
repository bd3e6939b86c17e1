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
  double listener_z = 0.0;  // ear height
};

// The distance low-pass of air: a one-pole filter whose cut-off falls with
// distance; it passes samples unchanged when air_absorption_coeff is 0 or less.
// Stepped one sample at a time so that several can run in one loop.
class AirFilter {
 public:
  AirFilter(double distance, const core::AudioConfig& config);

  float step(float x) {
    if (!enabled_) return x;
    y_ = started_ ? (x - y_) * alpha_ + y_ : alpha_ * x;
    started_ = true;
    return y_;
  }

 private:
  bool enabled_ = false;
  bool started_ = false;
  float alpha_ = 0.0f;
  float y_ = 0.0f;
};

// The whole signal through a fresh AirFilter.
std::vector<float> air_absorption(std::span<const float> signal, double distance, const core::AudioConfig& config);

}  // namespace krn::audio
