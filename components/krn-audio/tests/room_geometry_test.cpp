/*
 * Tests air_absorption, which filters a signal with a cut-off that depends on distance. A
 * coefficient of zero or below returns the input unchanged, and an empty input stays empty.
 * Otherwise the output must match, bit for bit, a hand-written one-pole filter at the expected
 * cut-off, and a far source keeps less energy than a near one.
 */
#include "krn/audio/room_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio_config.hpp"

namespace krn::audio {
namespace {

// Produces a sine of 0.7 radians per sample, about 5.3 kHz at 48 kHz, so lowering the cut-off to
// 6000 Hz or below visibly changes it.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<float>(i) * 0.7f);
  return x;
}

TEST(AirAbsorption, OffIsACopy) {
  auto config = test_audio_config();
  const auto x = ramp(100);
  for (double coeff : {0.0, -1.0}) {
    config.air_absorption_coeff = coeff;
    EXPECT_EQ(air_absorption(x, 5.0, config), x);
  }
  config.air_absorption_coeff = 1.0;
  EXPECT_TRUE(air_absorption({}, 5.0, config).empty());
}

// The one-pole filter at its cut-off, computed by hand.
std::vector<float> one_pole(const std::vector<float>& x, double cutoff, double rate) {
  // alpha is dt / (RC + dt) with RC = 1 / (2π·cutoff); at 6000 Hz and 48000 Hz this is 2.083e-5 /
  // (2.653e-5 + 2.083e-5) ≈ 0.44.
  const auto alpha = static_cast<float>((1 / rate) / (1 / (2 * std::numbers::pi * cutoff) + 1 / rate));
  std::vector<float> y(x.size());
  // The filter state starts at zero, so the first output is alpha·x[0].
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = i == 0 ? alpha * x[0] : (x[i] - y[i - 1]) * alpha + y[i - 1];
  return y;
}

TEST(AirAbsorption, CutOffFallsWithDistance) {
  auto config = test_audio_config();
  const auto x = ramp(200);
  // Distance 0: just below Nyquist, close to the input but not equal.
  const auto near = air_absorption(x, 0.0, config);
  EXPECT_EQ(near, one_pole(x, 23900, 48000));
  EXPECT_NE(near, x);
  // 3 m at c = 1: 24000 / 4 = 6000 Hz.
  EXPECT_EQ(air_absorption(x, 3.0, config), one_pole(x, 6000, 48000));

  double energy_near = 0, energy_far = 0;
  const auto far = air_absorption(x, 30.0, config);
  for (std::size_t i = 0; i < x.size(); ++i) {
    energy_near += near[i] * near[i];
    energy_far += far[i] * far[i];
  }
  // At 30 m the cut-off is low enough that at least half of the near signal's energy is lost.
  EXPECT_LT(energy_far, energy_near * 0.5);
}

}  // namespace
}  // namespace krn::audio
