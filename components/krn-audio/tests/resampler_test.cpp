/*
 * Checks resample, which converts a float signal from one sample rate to another and returns
 * either the samples or an error. The tests cover pass-through and empty input, exact output
 * length, a click that keeps its time, and a sine that keeps its frequency and level.
 */
#include "krn/audio/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace krn::audio {
namespace {

TEST(Resample, EqualRatesAndEmptyInput) {
  const std::vector<float> input = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample(input, 24000, 24000).value(), input);
  // Equal rates return the input unchanged, even when both rates are 0. Empty input returns empty
  // for any rates, but a non-empty input with a zero rate fails.
  EXPECT_EQ(resample(input, 0, 0).value(), input);
  EXPECT_TRUE(resample({}, 0, 0).value().empty());
  EXPECT_TRUE(resample({}, 24000, 48000).value().empty());
  EXPECT_TRUE(resample({}, 0, 48000).value().empty());
  EXPECT_FALSE(resample(input, 0, 48000));
  EXPECT_FALSE(resample(input, 24000, 0));
}

TEST(Resample, ExactLength) {
  struct Case {
    std::size_t n;
    std::uint32_t from, to;
    std::size_t expected;
  };
  // Lengths are n × to / from rounded to the nearest integer. For example, 1 × 44100/24000 = 1.84
  // → 2, 1025 × 48000/44100 = 1115.65 → 1116, and 5000 × 48000/22050 = 10884.35 → 10884.
  const std::vector<Case> cases = {
      {1000, 24000, 48000, 2000}, {1, 24000, 44100, 2},         {3, 48000, 16000, 1},       {1024, 24000, 48000, 2048},
      {1025, 44100, 48000, 1116}, {48000, 48000, 44100, 44100}, {2048, 16000, 48000, 6144}, {5000, 22050, 48000, 10884},
  };
  for (const auto& c : cases) {
    std::vector<float> input(c.n, 0.25f);
    auto out = resample(input, c.from, c.to);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), c.expected) << c.n << " " << c.from << "->" << c.to;
  }
}

// The converter's own delay is compensated: a click keeps its place in time.
TEST(Resample, ImpulseKeepsItsTime) {
  struct Case {
    std::uint32_t from, to;
  };
  for (auto [from, to] : {Case{24000, 48000}, Case{44100, 48000}, Case{48000, 16000}}) {
    for (std::size_t at : {std::size_t{300}, std::size_t{1500}, std::size_t{4000}}) {
      std::vector<float> input(6000, 0.0f);
      input[at] = 1.0f;
      auto out = resample(input, from, to).value();
      auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
      // The click should land within 2 output samples of at × to / from. For example, a click at
      // 1500 resampled from 44100 to 48000 Hz should peak near 1632.7.
      double want = static_cast<double>(at) * to / from;
      EXPECT_NEAR(static_cast<double>(peak - out.begin()), want, 2.0) << from << "->" << to << " at " << at;
    }
  }
}

TEST(Resample, SineKeepsFrequencyAndLevel) {
  const double pi = std::numbers::pi;
  std::vector<float> input(24000);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(0.5 * std::sin(2 * pi * 1000.0 * static_cast<double>(i) / 24000));
  }
  auto out = resample(input, 24000, 48000).value();
  ASSERT_EQ(out.size(), 48000u);

  // Away from the edges: level by RMS, frequency by correlation with 1 kHz.
  double energy = 0, re = 0, im = 0, re_off = 0, im_off = 0;
  // Skips the first and last 0.1 s of output so that edge effects are left out.
  const std::size_t begin = 4800, end = 43200;
  for (std::size_t i = begin; i < end; ++i) {
    double t = static_cast<double>(i) / 48000;
    energy += double{out[i]} * out[i];
    re += out[i] * std::cos(2 * pi * 1000 * t);
    im += out[i] * std::sin(2 * pi * 1000 * t);
    re_off += out[i] * std::cos(2 * pi * 1010 * t);
    im_off += out[i] * std::sin(2 * pi * 1010 * t);
  }
  const double count = static_cast<double>(end - begin);
  double rms = std::sqrt(energy / count);
  // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354.
  double level_db = 20 * std::log10(rms / (0.5 / std::sqrt(2.0)));
  EXPECT_NEAR(level_db, 0.0, 0.5);
  // Twice the correlation magnitude divided by the count estimates the amplitude at that
  // frequency. 1010 Hz drifts exactly 8 cycles from 1 kHz over the 0.8 s window, so a clean 1 kHz
  // sine gives almost nothing there.
  double at_1000 = std::hypot(re, im) * 2 / count;
  double at_1010 = std::hypot(re_off, im_off) * 2 / count;
  EXPECT_NEAR(at_1000, 0.5, 0.03);
  EXPECT_LT(at_1010, 0.05);
}

}  // namespace
}  // namespace krn::audio
