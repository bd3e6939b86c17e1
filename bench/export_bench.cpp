// The four exports on a project of realistic size.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "krn/core/timeline.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/mix.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using krn::exporter::Exporter;

// A sawtooth of `period` samples, (i % period) * 20 - 8000, written identically to each channel
// and interleaved frame by frame; for period 100 it runs from -8000 up to -6020.
std::vector<std::int32_t> tone(size_t frames, int channels, int period) {
  std::vector<std::int32_t> samples;
  samples.reserve(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) samples.push_back(static_cast<std::int32_t>(i % period) * 20 - 8000);
  return samples;
}

// Only channels and rate are set; every other field keeps the WavLayout defaults, which pcm_wav
// writes as 16-bit.
krn::test::WavLayout layout(std::uint16_t channels, std::uint32_t rate) {
  krn::test::WavLayout l;
  l.channels = channels;
  l.sample_rate = rate;
  return l;
}

// The tone as a 32-bit float file, as editors export music and effects.
std::string float_tone_wav(krn::test::WavLayout l, size_t frames, int period) {
  // Format tag 3 with 32 bits is IEEE float; dividing by 32768 maps the 16-bit range onto [-1, 1),
  // so -8000 becomes about -0.244.
  l.format_tag = 3;
  l.bits = 32;
  std::vector<float> samples;
  for (std::int32_t s : tone(frames, l.channels, period)) samples.push_back(static_cast<float>(s) / 32768.0f);
  return krn::test::float_wav(l, samples);
}

// 300 spoken lines of 3 s (stereo, 48000 Hz, ten distinct files), a 60 s
// 44100 Hz music file looped over the first 10 minutes, 20 mono effects;
// music and effects as 16-bit or as float files.
struct MixProject {
  explicit MixProject(bool float_files = false) : dir("krn_export_bench") {
    // The periods differ (100 to 109), so the ten voice files have different contents.
    for (int i = 0; i < 10; ++i)
      krn::test::write_file(dir / ("voice_" + std::to_string(i) + ".wav"),
                            krn::test::pcm_wav(layout(2, 48000), tone(3 * 48000, 2, 100 + i)));
    // The music is written at 44100 Hz while the exporter mixes at 48000, so the mix has to
    // convert it.
    krn::test::write_file(dir / "bgm.wav", float_files
                                               ? float_tone_wav(layout(2, 44100), 60 * 44100, 441)
                                               : krn::test::pcm_wav(layout(2, 44100), tone(60 * 44100, 2, 441)));
    krn::test::write_file(dir / "se.wav", float_files ? float_tone_wav(layout(1, 44100), 44100, 50)
                                                      : krn::test::pcm_wav(layout(1, 44100), tone(44100, 1, 50)));

    krn::core::Timeline timeline;
    timeline.push_bgm_start(dir / "bgm.wav");
    for (int i = 0; i < 300; ++i) {
      if (i % 15 == 0) timeline.push_se(dir / "se.wav");
      timeline.push_audio(dir / ("voice_" + std::to_string(i % 10) + ".wav"), 3000.0, timeline.cursor_ms, "テキスト",
                          "テキスト", "A");
      // Each line is 3000 ms long but the cursor moves 3500 ms, leaving 500 ms between lines.
      timeline.cursor_ms += 3500.0;
      if (timeline.cursor_ms >= 600000.0 && timeline.cursor_ms < 603500.0) timeline.push_bgm_stop();
    }
    events = std::move(timeline.events);
  }

  // Declared before `events` so the directory exists while the constructor writes into it.
  krn::test::TempDir dir;
  std::vector<krn::core::TimelineEvent> events;
};

void run_mix(benchmark::State& state, const MixProject& project) {
  Exporter exporter{project.dir / "out", project.events, 2.0, 0.3, 48000, false};
  for (auto _ : state) {
    auto result = krn::exporter::export_mix(exporter, "");
    if (!result) state.SkipWithError(result.error().one_line().c_str());
  }
  // Seconds of mixed audio: the last event's start plus one 3000 ms line.
  state.counters["mix_s"] = static_cast<double>(project.events.back().start_ms + 3000.0) / 1000.0;
}

void BM_ExportMix(benchmark::State& state) {
  // A function-local static, so the files are written once, on the first call, and reused by every
  // later run of this benchmark.
  static MixProject project;
  run_mix(state, project);
}
BENCHMARK(BM_ExportMix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportMixFloatMusic(benchmark::State& state) {
  static MixProject project(true);
  run_mix(state, project);
}
BENCHMARK(BM_ExportMixFloatMusic)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 60 s stereo 48000 Hz file read as the mix reads BGM and SE, as 16-bit
// (16) or float (32) samples.
void BM_LoadWavStereo(benchmark::State& state) {
  krn::test::TempDir dir("krn_export_bench_load");
  // Argument 32 selects the float file and 16 the 16-bit one.
  const bool float_file = state.range(0) == 32;
  const size_t frames = 60 * 48000;
  krn::test::write_file(dir / "music.wav", float_file ? float_tone_wav(layout(2, 48000), frames, 480)
                                                      : krn::test::pcm_wav(layout(2, 48000), tone(frames, 2, 480)));
  for (auto _ : state) {
    auto loaded = krn::exporter::load_wav_stereo(dir / "music.wav", 48000, krn::exporter::sound_file_rules());
    if (!loaded) state.SkipWithError(loaded.error().one_line().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  // Bytes are the file's size on disk, headers included.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(dir / "music.wav")));
}
BENCHMARK(BM_LoadWavStereo)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// 10000 spoken lines.
struct TextProject {
  TextProject() : dir("krn_export_bench_text") {
    krn::core::Timeline timeline;
    for (int i = 0; i < 10000; ++i) {
      // A paragraph every 50 lines adds 200 more events, which the items count below includes.
      if (i % 50 == 0) timeline.push_paragraph("第" + std::to_string(i / 50) + "章");
      timeline.push_audio(dir / "audio" / ("voice_" + std::to_string(i) + ".wav"), 2345.5, timeline.cursor_ms,
                          "これはベンチマーク用の台詞です", "これはベンチマーク用の台詞です。", "話者");
      timeline.cursor_ms += 2845.5;
    }
    events = std::move(timeline.events);
  }
  krn::test::TempDir dir;
  std::vector<krn::core::TimelineEvent> events;
};

template <auto Export>
void BM_ExportText(benchmark::State& state) {
  // Each instantiation of the template has its own static, so the 10000-line project is built once
  // per export format.
  static TextProject project;
  Exporter exporter{project.dir.path(), project.events, 2.0, 0.3, 48000, false};
  for (auto _ : state) {
    auto result = Export(exporter, "");
    if (!result) state.SkipWithError(result.error().one_line().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(project.events.size()));
}
// Name replaces the name derived from the template argument.
BENCHMARK(BM_ExportText<krn::exporter::export_srt>)->Name("BM_ExportSrt_10000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportText<krn::exporter::export_json>)->Name("BM_ExportJson_10000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportText<krn::exporter::export_fcpxml>)->Name("BM_ExportFcpxml_10000")->Unit(benchmark::kMillisecond);

}  // namespace
