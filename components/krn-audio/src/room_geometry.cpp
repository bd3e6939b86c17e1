#include "krn/audio/room_geometry.hpp"

#include <algorithm>
#include <numbers>

namespace krn::audio {

std::vector<float> air_absorption(std::span<const float> signal, double distance,
                                  const core::AudioConfig& config) {
  const double coeff = config.air_absorption_coeff;
  if (!(coeff > 0.0)) return {signal.begin(), signal.end()};
  const double rate = static_cast<double>(config.sample_rate);
  const double cutoff = std::min(0.5 * rate / (distance * coeff + 1.0), 0.5 * rate - 100.0);
  const auto alpha =
      static_cast<float>((1.0 / rate) / (1.0 / (2.0 * std::numbers::pi * cutoff) + 1.0 / rate));

  std::vector<float> out;
  out.reserve(signal.size());
  float y = 0.0f;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    // y[0] = alpha * x[0] is the same recurrence from y = 0.
    y = i == 0 ? alpha * signal[0] : (signal[i] - y) * alpha + y;
    out.push_back(y);
  }
  return out;
}

}  // namespace krn::audio
