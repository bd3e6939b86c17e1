#pragma once

// The signals and the line set-up that the audio benchmarks share.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio_config.hpp"
#include "krn/audio/processor.hpp"
#include "wav_fixture.hpp"

namespace krn::bench {

// Two partials, like a voiced sound.
inline std::vector<float> voice(std::size_t n, std::uint32_t rate) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return x;
}

// The room size whose reverberation time is closest to rt60.
inline double room_size_for(const audio::AudioProcessor& processor, double rt60) {
  double best = 0.0;
  for (double s = 0.0; s <= 1.0; s += 0.001) {
    if (std::abs(processor.room_acoustics({}, s).rt60 - rt60) <
        std::abs(processor.room_acoustics({}, best).rt60 - rt60)) {
      best = s;
    }
  }
  return best;
}

// The shipped settings in a room of rt60 0.6 s with the given wet amount.
inline core::AudioConfig line_config(double wet) {
  auto config = audio::test_audio_config();
  config.reverb_wet = wet;
  audio::AudioProcessor probe(config);
  config.room_size = room_size_for(probe, 0.6);
  return config;
}

inline core::Cast line_cast() {
  core::Cast cast;
  cast.engine = "voicevox";
  cast.pan = 20.0;
  cast.distance = 1.5;
  return cast;
}

// A mono 16-bit engine answer of the voice.
inline void write_voice(const std::filesystem::path& path, double seconds, std::uint32_t rate) {
  test::WavLayout layout;
  layout.sample_rate = rate;
  const auto x = voice(static_cast<std::size_t>(seconds * rate), rate);
  test::write_file(path, test::pcm_wav(layout, test::to_int16(x)));
}

// The 5 s stereo buffer that the late reverb is timed on, and its call.
inline std::vector<audio::Frame> reverb_dry_buffer() {
  const auto x = voice(5 * 48000, 48000);
  std::vector<audio::Frame> dry(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) dry[i] = {x[i], x[i] * 0.8f};
  return dry;
}
constexpr double kReverbRt60 = 0.6;
constexpr std::size_t kReverbPreDelay = 300;
inline void apply_bench_reverb(audio::Reverb& reverb, std::vector<audio::Frame>& frames) {
  reverb.apply(frames, kReverbRt60, kReverbPreDelay, 0.3, 0.5, 1.5, 0.1);
}

}  // namespace krn::bench
