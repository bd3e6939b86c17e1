/*
 * Sets up a one-pole lowpass for air absorption whose cutoff falls with distance, and runs a
 * signal through it sample by sample.
 */
#include "krn/audio/room_geometry.hpp"

#include <algorithm>
#include <numbers>

namespace krn::audio {

AirFilter::AirFilter(double distance, const core::AudioConfig& config) {
  const double coeff = config.air_absorption_coeff;
  if (!(coeff > 0.0)) return;
  const double rate = static_cast<double>(config.sample_rate);
  // With rate 48000 and distance * coeff = 1, the cutoff is 12000 Hz; the min keeps it at or below
  // 100 Hz under half the rate.
  const double cutoff = std::min(0.5 * rate / (distance * coeff + 1.0), 0.5 * rate - 100.0);
  enabled_ = true;
  alpha_ = static_cast<float>((1.0 / rate) / (1.0 / (2.0 * std::numbers::pi * cutoff) + 1.0 / rate));
}

std::vector<float> air_absorption(std::span<const float> signal, double distance, const core::AudioConfig& config) {
  AirFilter filter(distance, config);
  std::vector<float> out;
  out.reserve(signal.size());
  for (float x : signal) out.push_back(filter.step(x));
  return out;
}

}  // namespace krn::audio
