// Speed of the line processing and its parts. Run build/bench/audio_bench.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "krn/audio/processor.hpp"
#include "krn/audio/resampler.hpp"
#include "krn/audio/reverb.hpp"
#include "audio_config.hpp"
#include "wav_fixture.hpp"

namespace krn::audio {
namespace {


std::vector<float> voice(std::size_t n, std::uint32_t rate) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return x;
}

// The room size whose reverberation time is closest to rt60.
double room_size_for(const AudioProcessor& processor, double rt60) {
  double best = 0.0;
  for (double s = 0.0; s <= 1.0; s += 0.001) {
    if (std::abs(processor.room_acoustics({}, s).rt60 - rt60) <
        std::abs(processor.room_acoustics({}, best).rt60 - rt60)) {
      best = s;
    }
  }
  return best;
}

void process_line_bench(benchmark::State& state, std::uint32_t input_rate, double seconds,
                        double wet) {
  test::TempDir dir("krn_audio_bench");
  auto config = test_audio_config();
  config.reverb_wet = wet;
  AudioProcessor probe(config);
  config.room_size = room_size_for(probe, 0.6);
  AudioProcessor processor(config);
  const auto acoustics = processor.room_acoustics({}, config.room_size);
  processor.prebuild_impulse_responses(std::span(&acoustics, 1));

  test::WavLayout layout;
  layout.sample_rate = input_rate;
  const auto x = voice(static_cast<std::size_t>(seconds * input_rate), input_rate);
  test::write_file(dir / "in.wav", test::pcm_wav(layout, test::to_int16(x)));
  core::Cast cast;
  cast.engine = "voicevox";
  cast.pan = 20.0;
  cast.distance = 1.5;
  for (auto _ : state) {
    auto frames = processor.process_line(dir / "in.wav", dir / "out.wav", cast, {});
    if (!frames) state.SkipWithError(frames.error().message().c_str());
    benchmark::DoNotOptimize(frames);
  }
  state.counters["rt60"] = acoustics.rt60;
  state.counters["x_realtime"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProcessLine3s24k(benchmark::State& state) { process_line_bench(state, 24000, 3.0, 0.2); }
void BM_ProcessLine5s48k(benchmark::State& state) { process_line_bench(state, 48000, 5.0, 0.2); }
void BM_ProcessLine5s48kDry(benchmark::State& state) { process_line_bench(state, 48000, 5.0, 0.0); }
BENCHMARK(BM_ProcessLine3s24k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLine5s48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLine5s48kDry)->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto x = voice(seconds * 24000, 24000);
  for (auto _ : state) benchmark::DoNotOptimize(resample(x, 24000, 48000));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(seconds * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_ImpulseResponseBuild(benchmark::State& state) {
  for (auto _ : state) {
    Reverb reverb(48000);
    reverb.ensure_impulse_response(1.0, 300);
    benchmark::DoNotOptimize(reverb.cache_size());
  }
}
BENCHMARK(BM_ImpulseResponseBuild)->Unit(benchmark::kMillisecond);

void BM_ReverbApply5s(benchmark::State& state) {
  Reverb reverb(48000);
  reverb.ensure_impulse_response(0.6, 300);
  const auto x = voice(5 * 48000, 48000);
  std::vector<Frame> dry(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) dry[i] = {x[i], x[i] * 0.8f};
  for (auto _ : state) {
    state.PauseTiming();
    auto frames = dry;
    state.ResumeTiming();
    reverb.apply(frames, 0.6, 300, 0.3, 0.5, 1.5, 0.1);
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_ReverbApply5s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krn::audio
