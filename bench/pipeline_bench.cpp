// One 300-line project through the whole pipeline (synthesis over loopback
// HTTP, audio processing, timeline, the four exports) against a fake engine
// that answers at once, with one audio job at a time and with one per core.
// The run with one job per core reports its speed-up over the one-job run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fake_engines.hpp"
#include "krn/core/config.hpp"
#include "krn/core/parser.hpp"
#include "pipeline/engine_setup.hpp"
#include "pipeline/project.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace {

constexpr int kLines = 300;

const std::filesystem::path kDemoConfig =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "demo" / "config.toml";

// Three roles taking turns, a paragraph every 30 lines, lines of 12 to 30
// characters (1.4 to 3.2 s of fake speech each).
std::string script_text() {
  std::string text =
      "@cast\n先生:話者A:ノーマル,voicevox,pan=-20\n\n生徒:話者B:ノーマル,voicevox,pan=25,distance=1.5\n\n"
      "司会:話者C:ふつう,voicevox\n\n@scene 教室 room_size=0.4\n@script\n";
  const char* roles[] = {"先生", "生徒", "司会"};
  for (int i = 0; i < kLines; ++i) {
    if (i % 30 == 0) text += fmt::format("#paragraph 第{}節\n", i / 30 + 1);
    std::string line = fmt::format("{}番目の台詞です。", i + 1);
    for (int k = 0; k < i % 7; ++k) line += "そうですね。";
    text += fmt::format("{}: {}\n", roles[i % 3], line);
  }
  return text;
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

struct Pipeline {
  Pipeline() : dir("krn_pipeline_bench") {
    auto loaded = krn::core::load_config(kDemoConfig);
    if (!loaded) {
      error = loaded.error().one_line();
      return;
    }
    config = std::move(*loaded);
    config.voicevox.url = engine.url();
    config.voicevox.exe_path.reset();
    auto registry = krn::app::build_engine_registry(config);
    if (!registry) {
      error = registry.error().one_line();
      return;
    }
    engines = std::make_shared<const krn::engines::EngineRegistry>(std::move(*registry));
    krn::app::start_required_engines({"voicevox"}, *engines);
    krn::core::Parser parser;
    scenes = parser.parse(script_text());
  }
  ~Pipeline() {
    if (engines) krn::engines::stop_all_engines(*engines);
  }

  krn::test::TempDir dir;
  krn::fake::FakeEngineServer engine{krn::fake::FakeKind::voicevox};
  krn::core::Config config;
  std::shared_ptr<const krn::engines::EngineRegistry> engines;
  std::vector<krn::core::Scene> scenes;
  std::string error;
};

void BM_Project300Lines(benchmark::State& state) {
  static Pipeline pipeline;
  if (!pipeline.error.empty()) {
    state.SkipWithError(pipeline.error.c_str());
    return;
  }
  krn::core::Config config = pipeline.config;
  config.concurrency.audio_process = static_cast<std::size_t>(state.range(0));
  // The engine answers at once: enough synthesis permits that it never waits.
  config.concurrency.voicevox = static_cast<std::size_t>(cores());
  const auto output = pipeline.dir / fmt::format("audio{}", state.range(0));
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto context = krn::app::prepare_project_output(pipeline.engines, config, output);
    if (!context) {
      state.SkipWithError(context.error().one_line().c_str());
      return;
    }
    auto generated = krn::app::generate_project(std::nullopt, *context, pipeline.scenes, std::nullopt);
    if (!generated) {
      state.SkipWithError(generated.error().one_line().c_str());
      return;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const double seconds_per_run = took.count() / static_cast<double>(state.iterations());
  static double one_job_seconds = 0.0;  // the Arg(1) run comes first
  if (state.range(0) == 1) one_job_seconds = seconds_per_run;
  state.counters["lines_per_s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["audio_jobs"] = static_cast<double>(state.range(0));
  if (one_job_seconds > 0.0) state.counters["speedup"] = one_job_seconds / seconds_per_run;
}

BENCHMARK(BM_Project300Lines)
    ->Arg(1)
    ->Arg(cores())
    ->ArgName("audio_process")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
