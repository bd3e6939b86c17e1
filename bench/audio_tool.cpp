// Command-line runs of the audio work for measurements outside Google
// Benchmark: peak memory under /usr/bin/time -v, instruction counts under
// callgrind, and the inputs of the comparison with ffmpeg's afir filter.
//
//   audio_tool line-input SECONDS IN.wav     a 24 kHz engine answer of the bench voice
//   audio_tool line IN.wav OUT.wav [TIMES]   processes it like BM_ProcessLine3s24k
//   audio_tool rooms IN.wav OUT_DIR LINES ROOMS [THREADS]
//                                            processes LINES copies of it on THREADS (2)
//                                            threads, spread over ROOMS room sizes
//   audio_tool afir-inputs DIR [TIMES]       writes DIR/dry.wav and DIR/ir.wav, times
//                                            Reverb::apply on the same buffer
// The timed modes print the fastest run in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.hpp"
#include "krn/audio/processor.hpp"
#include "krn/audio/reverb.hpp"
#include "wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace krn;

template <class Run>
double fastest_ms(int times, Run run) {
  double best = 1e300;
  for (int i = 0; i < times; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1.0;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

int line(const fs::path& input, const fs::path& output, int times) {
  const auto config = bench::line_config(0.2);
  audio::AudioProcessor processor(config);
  const auto acoustics = processor.room_acoustics({}, config.room_size);
  if (auto built = processor.prebuild_impulse_responses(std::span(&acoustics, 1)); !built) {
    std::fprintf(stderr, "%s\n", built.error().one_line().c_str());
    return 1;
  }
  const core::Cast cast = bench::line_cast();
  const double ms = fastest_ms(times, [&] {
    auto frames = processor.process_line(input, output, cast, {});
    if (!frames) std::fprintf(stderr, "%s\n", frames.error().one_line().c_str());
    return frames.has_value();
  });
  if (ms < 0) return 1;
  std::printf("process_line: %.3f ms\n", ms);
  return 0;
}

// A project whose lines each name a room_size of their own: every room is
// prebuilt, then the lines are taken in turn by the threads.
int rooms(const fs::path& input, const fs::path& out_dir, int lines, int room_count, int threads) {
  const auto config = bench::line_config(0.2);
  audio::AudioProcessor processor(config);
  std::vector<core::Cast> casts(static_cast<std::size_t>(lines), bench::line_cast());
  std::vector<audio::RoomAcoustics> acoustics;
  for (int i = 0; i < lines; ++i) {
    if (room_count > 1) casts[i].params["room_size"] = static_cast<double>(i % room_count) / (room_count - 1);
    acoustics.push_back(processor.line_acoustics(casts[i], {}));
  }
  if (auto built = processor.prebuild_impulse_responses(acoustics); !built) {
    std::fprintf(stderr, "%s\n", built.error().one_line().c_str());
    return 1;
  }
  fs::create_directories(out_dir);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const fs::path output = out_dir / ("out_" + std::to_string(t) + ".wav");
      for (int i; (i = next++) < lines;) {
        auto frames = processor.process_line(input, output, casts[i], {});
        if (!frames) {
          std::fprintf(stderr, "%s\n", frames.error().one_line().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("rooms cached: %zu\n", processor.reverb().cache_size());
  return failed ? 1 : 0;
}

int afir_inputs(const fs::path& dir, int times) {
  audio::Reverb reverb(48000);
  reverb.ensure_impulse_response(bench::kReverbRt60, bench::kReverbPreDelay);
  const auto response = reverb.cached(bench::kReverbRt60, bench::kReverbPreDelay).value();
  const auto dry = bench::reverb_dry_buffer();
  auto interleave = [](std::span<const float> left, std::span<const float> right) {
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
      out.push_back(left[i]);
      out.push_back(right[i]);
    }
    return out;
  };
  std::vector<float> left, right;
  for (const auto& frame : dry) {
    left.push_back(frame[0]);
    right.push_back(frame[1]);
  }
  test::WavLayout layout;
  layout.format_tag = 3;
  layout.bits = 32;
  layout.channels = 2;
  layout.sample_rate = 48000;
  fs::create_directories(dir);
  test::write_file(dir / "dry.wav", test::float_wav(layout, interleave(left, right)));
  test::write_file(dir / "ir.wav", test::float_wav(layout, interleave(response.left, response.right)));

  const double ms = fastest_ms(times, [&] {
    auto frames = dry;
    bench::apply_bench_reverb(reverb, frames);
    return true;
  });
  std::printf("Reverb::apply: %.3f ms\n", ms);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: audio_tool line-input SECONDS IN.wav | line IN.wav OUT.wav [TIMES] | "
               "rooms IN.wav OUT_DIR LINES ROOMS [THREADS] | afir-inputs DIR [TIMES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto times = [&](std::size_t at) { return args.size() > at ? std::max(1, std::atoi(args[at].c_str())) : 1; };
  if (args.size() >= 3 && args[0] == "line-input") {
    bench::write_voice(args[2], std::atof(args[1].c_str()), 24000);
    return 0;
  }
  if (args.size() >= 3 && args[0] == "line") return line(args[1], args[2], times(3));
  if (args.size() >= 5 && args[0] == "rooms") {
    return rooms(args[1], args[2], times(3), times(4), args.size() > 5 ? times(5) : 2);
  }
  if (args.size() >= 2 && args[0] == "afir-inputs") return afir_inputs(args[1], times(2));
  return usage();
}
