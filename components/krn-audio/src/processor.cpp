/*
 * Turns one engine WAV into the stereo file of the line heard in the simulated room. process picks
 * the room from the line's parameters, the scene and the config, reads and checks the file, keeps
 * its first channel, peak-normalises it and resamples it to the output rate. It then derives the
 * direct path's per-ear delays and gains and the early reflection paths, and sizes one per-thread
 * buffer to hold the signal plus the longest delay plus the reverb tail. The direct sound, the
 * reflections and the late reverb go into that buffer, which is scaled down to the frontal gain
 * and written as 16-bit stereo. The Reverb cache is shared by every line: its response is ensured
 * before apply reads it.
 */
#include "krn/audio/processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "krn/audio/early_reflections.hpp"
#include "krn/audio/resampler.hpp"
#include "krn/audio/room_geometry.hpp"
#include "krn/audio/wav.hpp"
#include "krn/core/file_error.hpp"
#include "no_exceptions.hpp"
#include "saturate.hpp"

namespace krn::audio {
namespace {

// A line parameter that is a JSON number of any kind.
std::optional<double> number_param(const core::Cast& cast, const char* name) {
  // A parameter that is present but not a number counts as absent, so the caller falls back to the
  // scene and then the config.
  auto found = cast.params.find(name);
  if (found == cast.params.end() || !found->second.is_number()) return std::nullopt;
  return found->second.get<double>();
}

struct Room {
  double w = 0.0, d = 0.0, h = 0.0;
  RoomAcoustics acoustics;
  double reflectivity = 0.0;
};

Room room_of(const core::AudioConfig& config, const core::SceneSettings& scene, double candidate_room_size) {
  const core::EarlyConfig& early = config.early_reflections;
  Room room;
  // All three scene dimensions are needed to override; with any one missing, the size picks each
  // dimension between the configured minimum and maximum, so a size of 0.5 with widths from 3 to 9
  // m gives 6 m.
  if (scene.room_w && scene.room_d && scene.room_h) {
    room.w = *scene.room_w;
    room.d = *scene.room_d;
    room.h = *scene.room_h;
  } else {
    const double size = std::clamp(scene.room_size.value_or(candidate_room_size), 0.0, 1.0);
    auto between = [size](double lo, double hi) { return lo + size * (hi - lo); };
    room.w = between(early.room_dims_min[0], early.room_dims_max[0]);
    room.d = between(early.room_dims_min[1], early.room_dims_max[1]);
    room.h = between(early.room_dims_min[2], early.room_dims_max[2]);
  }
  const double surface = 2 * room.w * room.d + 2 * room.w * room.h + 2 * room.d * room.h;
  const double volume = room.w * room.d * room.h;
  // The reflection coefficient is taken as an amplitude, so the absorbed energy is one minus its
  // square.
  auto absorbed = [](const core::MaterialConfig& m) { return 1.0 - m.reflection_coeff * m.reflection_coeff; };
  // Floor and ceiling span w × d, front and back walls w × h, and each side wall d × h.
  const double absorption = room.w * room.d * absorbed(early.floor) + room.w * room.d * absorbed(early.ceiling) +
                            room.w * room.h * absorbed(early.front_wall) + room.w * room.h * absorbed(early.back_wall) +
                            2 * room.d * room.h * absorbed(early.side_walls);
  // Sabine's formula with the absorption floored to keep the division finite: a 6 × 5 × 3 m room
  // with every coefficient 0.7 has volume 90, surface 126 and absorption 64.26, so rt60 is about
  // 0.23 s and the pre-delay about 8.3 ms, some 400 samples at 48000 Hz.
  room.acoustics.rt60 = std::clamp(0.161 * volume / std::max(absorption, 1e-6), 0.05, 12.0);
  // The mean free path's travel time, at most 50 ms.
  room.acoustics.pre_delay =
      saturating_count(static_cast<double>(config.sample_rate) *
                       std::min(4.0 * volume / std::max(surface, 1e-6) / config.sound_speed, 0.05));
  // The fraction of the surface that reflects: 0.49 in that example. A value of 0 turns the late
  // reverb off in process.
  room.reflectivity = std::clamp(1.0 - absorption / std::max(surface, 1e-6), 0.0, 1.0);
  return room;
}

// The line's own parameter first, then the scene's, then the configured size.
Room line_room(const core::AudioConfig& config, const core::Cast& cast, const core::SceneSettings& scene) {
  // line_acoustics takes the same path, which keeps a prebuilt response's key equal to the one
  // process asks for.
  const double candidate = number_param(cast, "room_size").value_or(scene.room_size.value_or(config.room_size));
  return room_of(config, scene, candidate);
}

// The largest magnitude; NaN never compares greater.
float peak_of(std::span<const float> values) {
  float peak = 0.0f;
  for (float v : values) peak = std::max(peak, std::abs(v));
  return peak;
}

float peak_of(std::span<const Frame> frames) {
  float peak = 0.0f;
  for (const Frame& f : frames) peak = std::max({peak, std::abs(f[0]), std::abs(f[1])});
  return peak;
}

// A worker's frame buffer, all zero at the line's length; its memory is kept
// for the worker's next line unless a long line made it large.
class ReusedFrames {
 public:
  // assign keeps the thread's earlier capacity and zeroes every frame, which the later steps need
  // because they add into the frames.
  explicit ReusedFrames(std::size_t count) { buffer().assign(count, Frame{0.0f, 0.0f}); }
  ~ReusedFrames() {
    // 2^21 frames of two floats is 16 MiB; a buffer with more capacity is released rather than
    // kept.
    constexpr std::size_t kKeptFrames = std::size_t{1} << 21;
    if (buffer().capacity() > kKeptFrames) std::vector<Frame>().swap(buffer());
  }
  ReusedFrames(const ReusedFrames&) = delete;
  ReusedFrames& operator=(const ReusedFrames&) = delete;

  std::span<Frame> frames() { return buffer(); }
  static std::size_t max_size() { return buffer().max_size(); }

 private:
  // Each worker thread has one buffer, so only one ReusedFrames may live on a thread at a time.
  static std::vector<Frame>& buffer() {
    thread_local std::vector<Frame> frames;
    return frames;
  }
};

// Samples that are not finite numbers: one of them would spread through the
// normalisation, the resampler and the reverb into the whole line.
std::size_t non_finite_count(std::span<const float> samples) {
  return static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }));
}

// Adds without wrapping; the frame buffer must be allocatable anyway.
std::optional<std::size_t> add(std::size_t a, std::size_t b) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

// reverb_ is declared first and so is built first, reading the sample rate from the parameter
// before it is moved into config_.
AudioProcessor::AudioProcessor(core::AudioConfig config) : reverb_(config.sample_rate), config_(std::move(config)) {}

RoomAcoustics AudioProcessor::room_acoustics(const core::SceneSettings& scene, double candidate_room_size) const {
  return room_of(config_, scene, candidate_room_size).acoustics;
}

RoomAcoustics AudioProcessor::line_acoustics(const core::Cast& cast, const core::SceneSettings& scene) const {
  return line_room(config_, cast, scene).acoustics;
}

Result<void> AudioProcessor::prebuild_impulse_responses(std::span<const RoomAcoustics> rooms) {
  // A sample rate far beyond any real one asks for more memory than there is.
  return without_exceptions("残響のインパルス応答を構築するメモリが足りません", [&]() -> Result<void> {
    // A room listed twice is built once, because the cache already holds it the second time.
    for (const RoomAcoustics& room : rooms) reverb_.ensure_impulse_response(room.rt60, room.pre_delay);
    return {};
  });
}

Result<std::size_t> AudioProcessor::process_line(const std::filesystem::path& input,
                                                 const std::filesystem::path& output, const core::Cast& cast,
                                                 const core::SceneSettings& scene) {
  // Wrapping the whole of process turns an allocation failure anywhere in a line into an error for
  // that line alone.
  return without_exceptions("not enough memory to process the line",
                            [&] { return process(input, output, cast, scene); });
}

Result<std::size_t> AudioProcessor::process(const std::filesystem::path& input, const std::filesystem::path& output,
                                            const core::Cast& cast, const core::SceneSettings& scene) {
  const core::AudioConfig& cfg = config_;
  const core::EarlyConfig& early = cfg.early_reflections;
  const std::uint32_t sample_rate = cfg.sample_rate;
  const double rate = static_cast<double>(sample_rate);

  // The room, with the line's own parameters first where they count.
  const double wet_amount = number_param(cast, "reverb_wet").value_or(scene.reverb_wet.value_or(cfg.reverb_wet));
  const Room room = line_room(cfg, cast, scene);
  const RoomAcoustics acoustics = room.acoustics;
  RoomGeometry geometry;
  // A scene dx brings its dy or 0, a dy alone leaves dx at 0, and only a scene giving neither uses
  // the configured offset.
  if (scene.listener_dx) {
    geometry.listener_dx = *scene.listener_dx;
    geometry.listener_dy = scene.listener_dy.value_or(0.0);
  } else if (scene.listener_dy) {
    geometry.listener_dy = *scene.listener_dy;
  } else {
    geometry.listener_dx = early.listener_offset[0];
    geometry.listener_dy = early.listener_offset[1];
  }
  geometry.room_w = room.w;
  geometry.room_d = room.d;
  geometry.room_h = room.h;
  geometry.listener_z = scene.listener_z.value_or(early.ear_height);
  // The response is ensured here, before the long work, so that apply later finds it built;
  // without late reverb no response is built and apply changes nothing.
  const bool late_reverb = room.reflectivity > 0.0 && wet_amount > 0.0;
  if (late_reverb) reverb_.ensure_impulse_response(acoustics.rt60, acoustics.pre_delay);

  // The first channel, peak-normalised, at the output rate.
  std::vector<float> signal;
  {
    std::uint32_t file_rate = 0;
    std::vector<float> mono;
    {
      // The default rules are the strict ones, so a data chunk longer than the file or any
      // out-of-range float fails the read.
      auto wav = read_wav(input);
      if (!wav) return fail(wav.error());
      if (auto rate = check_voice_sample_rate(wav->header); !rate) return fail(rate.error());
      if (const std::size_t bad = non_finite_count(wav->samples); bad > 0) {
        return fail(fmt::format("音声データに有限の数値でないサンプルが{}個あります(NaN または無限大): {}", bad,
                                input.string()));
      }
      const std::size_t channels = wav->header.channels;
      file_rate = wav->header.sample_rate;
      mono = std::move(wav->samples);
      // Taking every channels-th sample in place works because the write index never passes the
      // read index: in a stereo file samples 0, 2 and 4 move to 0, 1 and 2.
      if (channels > 1) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < mono.size(); i += channels) mono[count++] = mono[i];
        mono.resize(count);
      }
    }
    // A silent file has peak 0 and stays as it is rather than being divided by zero.
    if (const float peak = peak_of(mono); peak > 0.0f) {
      for (float& s : mono) s /= peak;
    }
    if (file_rate == sample_rate) {
      signal = std::move(mono);
    } else {
      auto resampled = resample(mono, file_rate, sample_rate);
      if (!resampled) return fail(resampled.error());
      signal = std::move(*resampled);
    }
  }
  if (signal.empty()) {
    return fail(fmt::format("音声データが空です(0サンプル): {}", input.string()));
  }
  const std::size_t n = signal.size();

  // The direct path, in the horizontal plane.
  const double spacing = cfg.microphone_spacing;
  // pan is in degrees; the source lies in the horizontal plane, x to the right and y ahead.
  const double azimuth = cast.pan * std::numbers::pi / 180.0;
  const double x = cast.distance * std::sin(azimuth);
  const double y = cast.distance * std::cos(azimuth);
  const double dist_left = std::sqrt((x + spacing / 2) * (x + spacing / 2) + y * y);
  const double dist_right = std::sqrt((x - spacing / 2) * (x - spacing / 2) + y * y);
  // direct_delay is the nearer ear's arrival, which becomes frame 0 of the output.
  const std::size_t delay_left = saturating_count(dist_left / cfg.sound_speed * rate);
  const std::size_t delay_right = saturating_count(dist_right / cfg.sound_speed * rate);
  const std::size_t direct_delay = std::min(delay_left, delay_right);

  // Decibels to an amplitude factor: 6 dB gives about 2.
  const double max_gain = std::pow(10.0, cfg.max_gain_db / 20.0);
  const double angle = cfg.mic_angle * std::numbers::pi / 180.0;
  const double k = cfg.mic_directivity;
  // The pattern's value straight ahead, so a frontal source at the reference distance with volume
  // 1 gets about max_gain; the floor keeps the division positive and finite.
  const double normaliser = std::max(std::cos(-angle) * k + (1 - k), 1e-6);
  const auto engine = cfg.engine_volume_offsets.find(cast.engine);
  const double engine_factor = engine == cfg.engine_volume_offsets.end() ? 1.0 : engine->second;
  const double base_gain = max_gain / normaliser * cast.volume * engine_factor;
  const double pattern_left = std::max(std::cos(std::atan2(x + spacing / 2, y) + angle) * k + (1 - k), 0.01);
  const double pattern_right = std::max(std::cos(std::atan2(x - spacing / 2, y) - angle) * k + (1 - k), 0.01);
  const auto gain_left = static_cast<float>(cfg.reference_dist / std::max(dist_left, 0.1) * base_gain * pattern_left);
  const auto gain_right =
      static_cast<float>(cfg.reference_dist / std::max(dist_right, 0.1) * base_gain * pattern_right);

  // Early reflections from the unfiltered signal.
  const double source_height = cast.height.value_or(geometry.listener_z) + cast.height_offset;
  // The unclamped distance goes in; placing the source inside the room happens within the path
  // computation.
  auto reflections = early_reflection_paths(cast.distance, azimuth, base_gain, cfg, geometry, source_height,
                                            sample_rate, direct_delay);
  if (!reflections) return fail(reflections.error());

  // One buffer of its final length, kept by the worker for its next line.
  const std::size_t offset_left = delay_left - direct_delay;
  const std::size_t offset_right = delay_right - direct_delay;
  std::size_t longest = std::max(offset_left, offset_right);
  for (const ReflectionPath& r : *reflections) {
    longest = std::max({longest, r.delay_left, r.delay_right});
  }
  std::size_t tail = 0;
  if (late_reverb) {
    // The tail leaves room for rt60 seconds of decay after the pre-delay.
    tail = saturating_count(rate * acoustics.rt60) + acoustics.pre_delay;
  }
  // Example: 48000 samples, a longest delay of 300 and a tail of 11224 need 59524 frames; any sum
  // that would wrap fails instead.
  auto frame_count = add(n, longest);
  if (frame_count) frame_count = add(*frame_count, tail);
  if (!frame_count || *frame_count > ReusedFrames::max_size()) {
    return fail("the line's delays are too long for a frame buffer");
  }
  ReusedFrames reused(*frame_count);
  const std::span<Frame> frames = reused.frames();

  // Direct sound, each ear's air absorption in one loop; then the reflections.
  AirFilter air_left(dist_left, cfg);
  AirFilter air_right(dist_right, cfg);
  // The direct sound is assigned rather than added, as it is the first thing written into the
  // zeroed buffer.
  for (std::size_t i = 0; i < n; ++i) {
    frames[offset_left + i][0] = air_left.step(signal[i]) * gain_left;
    frames[offset_right + i][1] = air_right.step(signal[i]) * gain_right;
  }
  add_reflections(frames, signal, *reflections, cfg, sample_rate);
  // Swapping with an empty vector frees the signal's memory before the reverb's convolution needs
  // its own.
  std::vector<float>().swap(signal);

  // Late reverb (a no-op without wet level or response).
  reverb_.apply(frames, acoustics.rt60, acoustics.pre_delay, wet_amount, room.reflectivity, cast.distance,
                early.wet_distance_slope);

  // Never louder than the frontal gain.
  const float ceiling = static_cast<float>(max_gain);
  const float peak = peak_of(frames);
  // Everything is scaled by one factor, so the peak lands exactly on max_gain and the balance
  // between ears is kept; a NaN peak fails the test and leaves the frames alone.
  if (peak > ceiling) {
    const float scale = ceiling / peak;
    for (Frame& frame : frames) {
      frame[0] *= scale;
      frame[1] *= scale;
    }
  }

  // The file.
  if (const auto parent = output.parent_path(); !parent.empty()) {
    if (auto made = create_folders(parent); !made) return fail(made.error());
  }
  if (auto written = write_wav_stereo16(output, frames, sample_rate); !written) {
    return fail(written.error());
  }
  // The count includes the delays and the reverb tail, not just the input's length.
  return frames.size();
}

}  // namespace krn::audio
