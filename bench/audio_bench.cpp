// Speed of the line processing and its parts. Run build/bench/audio_bench.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "bench_audio.hpp"
#include "krn/audio/processor.hpp"
#include "krn/audio/resampler.hpp"
#include "krn/audio/reverb.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace krn::audio {
namespace {

using bench::voice;

// Times process_line on a WAV of `seconds` of the bench voice at `input_rate`, with the room's
// impulse response prebuilt before the loop so that building it is not part of the timed
// iterations; each iteration reads in.wav and writes out.wav again.
void process_line_bench(benchmark::State& state, std::uint32_t input_rate, double seconds, double wet) {
  test::TempDir dir("krn_audio_bench");
  const auto config = bench::line_config(wet);
  AudioProcessor processor(config);
  const auto acoustics = processor.room_acoustics({}, config.room_size);
  // Returning early after SkipWithError leaves the loop unrun, so a missing impulse response is
  // reported rather than timed.
  if (auto built = processor.prebuild_impulse_responses(std::span(&acoustics, 1)); !built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  bench::write_voice(dir / "in.wav", seconds, input_rate);
  const core::Cast cast = bench::line_cast();
  for (auto _ : state) {
    auto frames = processor.process_line(dir / "in.wav", dir / "out.wav", cast, {});
    if (!frames) state.SkipWithError(frames.error().message().c_str());
    benchmark::DoNotOptimize(frames);
  }
  state.counters["rt60"] = acoustics.rt60;
  // kIsRate divides by the elapsed time, so this reads as seconds of audio per second: 3 s of
  // input at 100 ms per iteration gives 30.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProcessLine3s24k(benchmark::State& state) { process_line_bench(state, 24000, 3.0, 0.2); }
void BM_ProcessLine5s48k(benchmark::State& state) { process_line_bench(state, 48000, 5.0, 0.2); }
// Same input as the 48 kHz run but with reverb_wet 0.0, so the two runs differ only in the wet
// amount.
void BM_ProcessLine5s48kDry(benchmark::State& state) { process_line_bench(state, 48000, 5.0, 0.0); }
BENCHMARK(BM_ProcessLine3s24k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLine5s48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLine5s48kDry)->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
  // The argument is seconds of 24 kHz input (10 or 60), upsampled to 48 kHz each iteration.
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto x = voice(seconds * 24000, 24000);
  for (auto _ : state) benchmark::DoNotOptimize(resample(x, 24000, 48000));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_ImpulseResponseBuild(benchmark::State& state) {
  for (auto _ : state) {
    // The Reverb is made inside the loop, so every iteration builds the 1.0 s, 300-sample impulse
    // response into an empty cache; reading cache_size keeps the build from being optimised away.
    Reverb reverb(48000);
    reverb.ensure_impulse_response(1.0, 300);
    benchmark::DoNotOptimize(reverb.cache_size());
  }
}
BENCHMARK(BM_ImpulseResponseBuild)->Unit(benchmark::kMillisecond);

void BM_ReverbApply5s(benchmark::State& state) {
  Reverb reverb(48000);
  reverb.ensure_impulse_response(bench::kReverbRt60, bench::kReverbPreDelay);
  const auto dry = bench::reverb_dry_buffer();
  for (auto _ : state) {
    // apply works in place, so each iteration needs a fresh copy of the dry buffer; pausing keeps
    // that 5 s copy out of the timing.
    state.PauseTiming();
    auto frames = dry;
    state.ResumeTiming();
    bench::apply_bench_reverb(reverb, frames);
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_ReverbApply5s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krn::audio
