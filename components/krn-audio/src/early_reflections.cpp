/*
 * Builds the first-order echoes of one line in a rectangular room by the image-source method.
 * early_reflection_paths keeps the listener and source inside the room, mirrors the source in each
 * of the six surfaces, and for each surface with a positive reflection coefficient derives per-ear
 * delays after the direct arrival, per-ear gains from the microphone pattern and distance, and the
 * surface's low-pass cut-off. compute_early_reflections runs a fresh ReflectionFilter along each
 * path to give every echo its own filtered copy of the signal. Failures come back as Result
 * values, and an allocation failure while building the copies becomes one through
 * without_exceptions.
 */
#include "krn/audio/early_reflections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "krn/audio/reverb.hpp"
#include "krn/core/number.hpp"
#include "no_exceptions.hpp"
#include "saturate.hpp"

namespace krn::audio {
namespace {

// Listener and source stay at least this far from every surface, so each image lies at least 0.1 m
// from the real source.
constexpr double kWallMargin = 0.05;

struct Point {
  double x, y, z;
};

// A dimension of exactly 0.1 m leaves an inner 0.05 and passes, while 0.09 m fails; NaN needs its
// own test because comparisons with it are false.
bool too_small(double dimension) {
  const double inner = dimension - kWallMargin;
  return std::isnan(inner) || inner < kWallMargin;
}

// Callers reject small dimensions first, which keeps the lower bound no higher than the upper one,
// as std::clamp requires.
double inside(double value, double dimension) { return std::clamp(value, kWallMargin, dimension - kWallMargin); }

// Example: 6.86 m at 343 m/s and 48000 Hz is 960 samples, so with a direct delay of 700 the echo
// starts 260 frames after the direct sound; an echo arriving no later than the direct sound starts
// at 0.
std::size_t relative_delay(double metres, double speed, double rate, std::size_t direct_delay) {
  const std::int64_t delay = saturating_i64(metres / speed * rate);
  // The unsigned cast is reached only for a positive delay, so it keeps the value.
  if (delay <= 0 || static_cast<std::uint64_t>(delay) <= direct_delay) return 0;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(delay) - direct_delay);
}

}  // namespace

ReflectionFilter::ReflectionFilter(const ReflectionPath& path, const core::AudioConfig& config,
                                   std::uint32_t sample_rate)
    : air_(path.distance, config) {
  const double rate = static_cast<double>(sample_rate);
  // At 48000 Hz a cut-off of 23999 Hz or more skips the biquad and leaves only air absorption; a
  // NaN cut-off fails the test and skips it too.
  if (path.absorption_cutoff_hz < rate / 2.0 - 1.0) {
    lowpass_.emplace(lowpass_coeffs(path.absorption_cutoff_hz, rate));
  }
}

Result<std::vector<ReflectionPath>> early_reflection_paths(double distance, double azimuth, double base_gain,
                                                           const core::AudioConfig& config, const RoomGeometry& room,
                                                           double source_height, std::uint32_t sample_rate,
                                                           std::size_t direct_delay) {
  const core::EarlyConfig& early = config.early_reflections;
  std::vector<ReflectionPath> paths;
  // Disabled reflections are an empty list rather than an error, so the caller mixes only the
  // direct sound and the reverb.
  if (!early.enabled) return paths;

  const double w = room.room_w, d = room.room_d, h = room.room_h;
  if (too_small(w) || too_small(d) || too_small(h)) {
    return fail(
        fmt::format("the room of {} x {} x {} m is too small for early reflections: every dimension must be "
                    "at least 0.1 m",
                    f64_text(w), f64_text(d), f64_text(h)));
  }

  // The listener sits at the room centre moved by its offset, while its ear height is measured
  // from the floor.
  const Point listener{inside(w / 2.0 + room.listener_dx, w), inside(d / 2.0 + room.listener_dy, d),
                       inside(room.listener_z, h)};
  // The reflections see the source inside the room even when the direct
  // path puts it beyond a wall.
  const Point source{inside(listener.x + distance * std::sin(azimuth), w),
                     inside(listener.y + distance * std::cos(azimuth), d), inside(source_height, h)};

  struct Image {
    const core::MaterialConfig* surface;
    Point at;
  };
  // Mirroring in the plane at 0 negates a coordinate, and in the far plane gives twice the
  // dimension minus it: a source 1.5 m high under a 2.5 m ceiling has its ceiling image at 3.5 m.
  // side_walls serves both side images.
  const std::array<Image, 6> images = {{
      {&early.floor, {source.x, source.y, -source.z}},
      {&early.ceiling, {source.x, source.y, 2.0 * h - source.z}},
      {&early.side_walls, {-source.x, source.y, source.z}},
      {&early.side_walls, {2.0 * w - source.x, source.y, source.z}},
      {&early.back_wall, {source.x, -source.y, source.z}},
      {&early.front_wall, {source.x, 2.0 * d - source.y, source.z}},
  }};

  // The ears sit half the spacing to either side of the listener along x.
  const double half = config.microphone_spacing / 2.0;
  const double angle = config.mic_angle * std::numbers::pi / 180.0;
  const double k = config.mic_directivity;
  const double rate = static_cast<double>(sample_rate);
  for (const Image& image : images) {
    const double coeff = image.surface->reflection_coeff;
    // The negated test also drops NaN coefficients, so only a positive coefficient yields a path.
    if (!(coeff > 0.0)) continue;
    const double dx = image.at.x - listener.x;
    const double dy = image.at.y - listener.y;
    const double dz = image.at.z - listener.z;
    const double dist_left = std::sqrt((dx + half) * (dx + half) + dy * dy + dz * dz);
    const double dist_right = std::sqrt((dx - half) * (dx - half) + dy * dy + dz * dz);
    // k blends a cosine pattern with an omnidirectional one, the left ear turned by +angle and the
    // right by -angle; the floor of 0.01 keeps echoes from behind faint but never negative. With k
    // 0.5, angle 0 and an image straight ahead the pattern is 1.
    const double pattern_left = std::max(std::cos(std::atan2(dx + half, dy) + angle) * k + (1 - k), 0.01);
    const double pattern_right = std::max(std::cos(std::atan2(dx - half, dy) - angle) * k + (1 - k), 0.01);

    ReflectionPath reflection;
    reflection.delay_left = relative_delay(dist_left, config.sound_speed, rate, direct_delay);
    reflection.delay_right = relative_delay(dist_right, config.sound_speed, rate, direct_delay);
    // Air absorption uses this mean distance.
    reflection.distance = (dist_left + dist_right) / 2.0;
    reflection.absorption_cutoff_hz = image.surface->absorption_cutoff_hz;
    const double level = coeff * early.early_level;
    // Example: coefficient 0.7, early level 0.5, pattern 1, reference 1 m, distance 4 m and base
    // gain 2 give 0.7 × 0.5 × 0.25 × 2 = 0.175; distances below 0.1 m count as 0.1.
    reflection.gain_left =
        static_cast<float>(level * pattern_left * (config.reference_dist / std::max(dist_left, 0.1) * base_gain));
    reflection.gain_right =
        static_cast<float>(level * pattern_right * (config.reference_dist / std::max(dist_right, 0.1) * base_gain));
    paths.push_back(reflection);
  }
  return paths;
}

Result<std::vector<EarlyReflection>> compute_early_reflections(std::span<const float> signal, double distance,
                                                               double azimuth, double base_gain,
                                                               const core::AudioConfig& config,
                                                               const RoomGeometry& room, double source_height,
                                                               std::uint32_t sample_rate, std::size_t direct_delay) {
  auto paths =
      early_reflection_paths(distance, azimuth, base_gain, config, room, source_height, sample_rate, direct_delay);
  if (!paths) return fail(paths.error());
  return without_exceptions(
      "not enough memory for the early reflections", [&]() -> Result<std::vector<EarlyReflection>> {
        std::vector<EarlyReflection> reflections;
        for (const ReflectionPath& path : *paths) {
          // Each path gets its own filter from a zero state, so no echo's filter memory leaks into
          // another's.
          ReflectionFilter filter(path, config, sample_rate);
          std::vector<float> samples(signal.size());
          for (std::size_t i = 0; i < signal.size(); ++i) samples[i] = filter.step(signal[i]);
          reflections.push_back(
              {std::move(samples), path.delay_left, path.delay_right, path.gain_left, path.gain_right});
        }
        return reflections;
      });
}

}  // namespace krn::audio
