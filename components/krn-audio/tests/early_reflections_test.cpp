/*
 * Checks compute_early_reflections and add_reflections in a fixed room. Each test builds a config
 * from test_audio_config, changes one setting and compares the reflection list (delays per ear,
 * gains per ear, filtered samples) with values worked out by hand or with a second run. The cases
 * cover surfaces left out, rooms too small, surface filters near Nyquist, clamping of listener and
 * source, delays measured from the direct sound, and block-wise mixing that must match, bit for
 * bit, adding one copy after another.
 */
#include "krn/audio/early_reflections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio_config.hpp"

namespace krn::audio {
namespace {

const RoomGeometry kRoom{0.0, 0.0, 4.0, 5.0, 3.0, 1.2};

// Alternating pulses every 7 samples (1.0, then -0.5); any filter a surface applies changes these
// samples, so comparing with click(64) shows whether a filter ran.
std::vector<float> click(std::size_t n) {
  std::vector<float> x(n, 0.0f);
  for (std::size_t i = 0; i < n; i += 7) x[i] = (i % 2 ? -0.5f : 1.0f);
  return x;
}

// Defaults: source 1 m away, azimuth 0, direct sound at sample 140, so each delay in the result is
// counted from that sample.
Result<std::vector<EarlyReflection>> reflect(const core::AudioConfig& config, const RoomGeometry& room = kRoom,
                                             double distance = 1.0, double azimuth = 0.0, std::size_t direct = 140) {
  return compute_early_reflections(click(64), distance, azimuth, 1.0, config, room, 1.2, config.sample_rate, direct);
}

// Exact equality, float gains included: two set-ups that clamp to the same positions must give
// identical bits, not merely close values.
void expect_same(const std::vector<EarlyReflection>& a, const std::vector<EarlyReflection>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].delay_left, b[i].delay_left) << i;
    EXPECT_EQ(a[i].delay_right, b[i].delay_right) << i;
    EXPECT_EQ(a[i].gain_left, b[i].gain_left) << i;
    EXPECT_EQ(a[i].gain_right, b[i].gain_right) << i;
    EXPECT_EQ(a[i].samples, b[i].samples) << i;
  }
}

TEST(EarlyReflections, FloorImageByHand) {
  auto config = test_audio_config();
  config.mic_directivity = 0.0;
  auto reflections = reflect(config).value();
  ASSERT_EQ(reflections.size(), 6u);
  // Listener (2, 2.5, 1.2), source 1 m ahead; the floor image is 2.4 m below it.
  const double ear = std::sqrt(0.1 * 0.1 + 1.0 + 2.4 * 2.4);
  // Worked: ear = sqrt(6.77) ≈ 2.602 m, 2.602 / 343 * 48000 ≈ 364.1, truncated to 364, minus the
  // 140 direct samples gives 224; with mic_directivity 0 both ears get the same delay and gain 0.5
  // / ear ≈ 0.192.
  const auto delay = static_cast<std::size_t>(ear / 343.0 * 48000) - 140;
  EXPECT_EQ(reflections[0].delay_left, delay);
  EXPECT_EQ(reflections[0].delay_right, delay);
  EXPECT_FLOAT_EQ(reflections[0].gain_left, static_cast<float>(0.5 / ear));
  EXPECT_FLOAT_EQ(reflections[0].gain_right, static_cast<float>(0.5 / ear));
  // The front wall, 2.5 m ahead of the listener and 1.5 m past the source: 4 m.
  const double front = std::sqrt(0.1 * 0.1 + 4.0 * 4.0);
  // 4.00125 / 343 * 48000 ≈ 559.9, so the front wall arrives at sample 559, a delay of 419.
  EXPECT_EQ(reflections[5].delay_left, static_cast<std::size_t>(front / 343.0 * 48000) - 140);
  for (const auto& r : reflections) EXPECT_EQ(r.samples.size(), 64u);
}

TEST(EarlyReflections, SurfacesLeftOut) {
  struct Case {
    const char* name;
    void (*change)(core::EarlyConfig&);
    std::size_t count;
  };
  // A zero or negative reflection_coeff drops that surface; the side walls count as two of the
  // six, and disabling drops all of them.
  const std::vector<Case> cases = {
      {"side walls 0", [](core::EarlyConfig& e) { e.side_walls.reflection_coeff = 0; }, 4},
      {"floor negative", [](core::EarlyConfig& e) { e.floor.reflection_coeff = -1; }, 5},
      {"all off",
       [](core::EarlyConfig& e) {
         for (auto* m : {&e.floor, &e.ceiling, &e.front_wall, &e.back_wall, &e.side_walls}) {
           m->reflection_coeff = 0;
         }
       },
       0},
      {"disabled", [](core::EarlyConfig& e) { e.enabled = false; }, 0},
  };
  for (const auto& c : cases) {
    auto config = test_audio_config();
    c.change(config.early_reflections);
    auto reflections = reflect(config);
    ASSERT_TRUE(reflections) << c.name;
    EXPECT_EQ(reflections->size(), c.count) << c.name;
  }

  // The ceiling left out: the list keeps the order of the others.
  auto config = test_audio_config();
  const auto all = reflect(config).value();
  config.early_reflections.ceiling.reflection_coeff = 0;
  const auto without = reflect(config).value();
  ASSERT_EQ(without.size(), 5u);
  EXPECT_EQ(without[0].delay_left, all[0].delay_left);
  // The ceiling was entry 1: entry 2 moves up, and the floor stays first.
  EXPECT_EQ(without[1].delay_left, all[2].delay_left);
}

TEST(EarlyReflections, RoomTooSmall) {
  auto config = test_audio_config();
  // Widths below 0.1 m and NaN are rejected, while a height of exactly 0.1 m passes.
  for (double w : {0.05, 0.0999, std::numeric_limits<double>::quiet_NaN()}) {
    RoomGeometry room = kRoom;
    room.room_w = w;
    auto reflections = reflect(config, room);
    ASSERT_FALSE(reflections) << w;
    EXPECT_NE(reflections.error().message().find("too small"), std::string::npos);
  }
  RoomGeometry room = kRoom;
  room.room_h = 0.1;
  EXPECT_TRUE(reflect(config, room));
  config.early_reflections.enabled = false;
  // With reflections disabled the room is not checked: even a default RoomGeometry gives an empty
  // list.
  EXPECT_TRUE(reflect(config, RoomGeometry{}).value().empty());
}

TEST(EarlyReflections, SurfaceLowpassOnlyBelowNyquist) {
  // Air absorption is off, so only the surface filters change the samples. The Nyquist frequency
  // is 8 kHz at 16 kHz and 12 kHz at 24 kHz.
  for (std::uint32_t rate : {16000u, 24000u}) {
    auto config = test_audio_config();
    config.sample_rate = rate;
    config.air_absorption_coeff = 0.0;
    auto reflections = reflect(config).value();
    // The front wall's 10 kHz cut-off: left out at 16 kHz, applied at 24 kHz.
    EXPECT_EQ(reflections[5].samples == click(64), rate == 16000u) << rate;
    EXPECT_NE(reflections[0].samples, click(64));  // the floor's 3.5 kHz always applies
  }
}

TEST(EarlyReflections, ListenerAndSourceClampedInsideTheRoom) {
  auto config = test_audio_config();
  RoomGeometry outside = kRoom;
  outside.listener_dx = 100.0;
  RoomGeometry at_wall = kRoom;
  // With a half-width of 2 m, the listener is clamped to 5 cm inside the wall, so dx 100 and dx
  // 1.95 must give the same bits.
  at_wall.listener_dx = 2.0 - 0.05;
  expect_same(reflect(config, outside).value(), reflect(config, at_wall).value());

  // 100 m ahead is 5 cm before the front wall: 2.45 m from the centre.
  expect_same(reflect(config, kRoom, 100.0).value(), reflect(config, kRoom, 2.45).value());
}

TEST(EarlyReflections, NeverBeforeTheDirectSound) {
  auto config = test_audio_config();
  // A direct sound at sample 1,000,000 comes after every reflection path, so each delay stops at
  // 0.
  const auto reflections = reflect(config, kRoom, 1.0, 0.0, 1000000).value();
  ASSERT_EQ(reflections.size(), 6u);
  for (const auto& r : reflections) {
    EXPECT_EQ(r.delay_left, 0u);
    EXPECT_EQ(r.delay_right, 0u);
  }
}

}  // namespace
}  // namespace krn::audio

namespace krn::audio {
namespace {

// Adding all reflections block by block gives the bits of adding each
// reflection's copy after the other, whatever the delays and their order:
// delays across block edges, ears far apart, echoes that arrive in another
// order than the surfaces come.
TEST(AddReflections, SameBitsAsOneAfterAnother) {
  struct Case {
    const char* name;
    RoomGeometry room;
    double spacing, distance, azimuth;
    std::size_t direct, length;
  };
  // The hall moves the listener off centre, the 30 m spacing pulls the two ears' delays far apart,
  // and the 7-sample signal is shorter than most delays.
  const Case cases[] = {
      {"small room", kRoom, 0.2, 1.0, 0.3, 140, 5000},
      {"hall", {3.0, -8.0, 30.0, 45.0, 18.0, 1.6}, 0.2, 4.0, -1.1, 10, 9000},
      {"ears 30 m apart", {0.0, 0.0, 40.0, 20.0, 6.0, 1.2}, 30.0, 2.0, 0.7, 0, 3000},
      {"short signal", kRoom, 0.2, 1.5, 0.0, 100, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = test_audio_config();
    config.microphone_spacing = c.spacing;
    std::vector<float> signal(c.length);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.05f * static_cast<float>(i)) * 0.7f;
    const auto paths =
        early_reflection_paths(c.distance, c.azimuth, 0.8, config, c.room, 1.3, config.sample_rate, c.direct).value();
    const auto copies =
        compute_early_reflections(signal, c.distance, c.azimuth, 0.8, config, c.room, 1.3, config.sample_rate, c.direct)
            .value();
    std::size_t frames = 0;
    // Long enough for the latest copy of either ear to end inside the buffer.
    for (const auto& p : paths) frames = std::max({frames, p.delay_left, p.delay_right});
    frames += signal.size();

    // A direct sound underneath, so that the additions start from non-zero values.
    std::vector<Frame> expected(frames, Frame{0.25f, -0.125f});
    std::vector<Frame> actual = expected;
    for (const auto& r : copies) {
      for (std::size_t i = 0; i < r.samples.size(); ++i) {
        expected[r.delay_left + i][0] += r.gain_left * r.samples[i];
        expected[r.delay_right + i][1] += r.samples[i] * r.gain_right;
      }
    }
    add_reflections(actual, signal, paths, config, config.sample_rate);
    for (std::size_t f = 0; f < frames; ++f) {
      // ASSERT_EQ, not a float tolerance: block-wise mixing must round exactly as one copy added
      // after another.
      ASSERT_EQ(actual[f][0], expected[f][0]) << f;
      ASSERT_EQ(actual[f][1], expected[f][1]) << f;
    }
  }
}

}  // namespace
}  // namespace krn::audio
