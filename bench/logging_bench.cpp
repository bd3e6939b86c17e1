// Lines per second through the installed subscriber: console to /dev/null,
// the global daily file behind its queue, and a project's run.log.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "logging/logging.hpp"
#include "logging/log_line.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A single instance shared by every benchmark in this file: `dir` is taken from `temp`, which is
// declared first, and the /dev/null descriptor stays open for all runs.
struct Bench {
  const krn::test::TempDir temp{"krn-logging-bench"};
  const fs::path dir = temp.path();
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  krn::app::LoggingGuards guards;

  // Tears down any earlier set-up and recreates the directory that stop removes. Console output
  // goes to /dev/null with colour on, so formatting cost is measured while the output is thrown
  // away.
  void start(std::optional<std::string> directive, bool run_log) {
    stop();
    fs::create_directories(dir);
    krn::app::LoggingSettings settings;
    settings.directive = std::move(directive);
    settings.color = true;
    settings.console_fd = null_fd;
    settings.log_dir = dir / "logs";
    auto setup = krn::app::build_logging(settings, stderr);
    guards = std::move(setup.guards);
    if (run_log) krn::app::set_run_log(*guards.run_log, *krn::app::open_run_log(dir));
    // The subscriber is installed last, once the guards and any run log are in place.
    krn::log::set_subscriber(setup.subscriber);
  }
  // Flushes the global file; returns the lines its queue dropped.
  size_t stop() {
    // Clearing the subscriber first means no line reaches a sink while the guards are being
    // destroyed; the drop count is read before the reset flushes the queue.
    krn::log::set_subscriber(nullptr);
    size_t dropped = guards.global_file ? guards.global_file->queue()->dropped() : 0;
    guards = {};
    fs::remove_all(dir);
    return dropped;
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void emit_lines(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The counter changes each message, so every line has different contents.
    krn::log::info("krn_engines::http_engine", "[voicevox] 合成 {} 件目: {} 文字", ++i, 42);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AllSinks(benchmark::State& state) {
  // Only thread 0 sets up and tears down; Google Benchmark holds all threads at the start of the
  // loop, so no thread emits before start has finished. ThreadRange runs 1, 2 and 4 threads.
  if (state.thread_index() == 0) bench().start("info", true);
  emit_lines(state);
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(bench().stop());
}
BENCHMARK(BM_AllSinks)->ThreadRange(1, 4)->UseRealTime();

void BM_GlobalFileOnly(benchmark::State& state) {
  if (state.thread_index() == 0) bench().start(std::nullopt, false);  // console shows warn and above only
  emit_lines(state);
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(bench().stop());
}
BENCHMARK(BM_GlobalFileOnly)->ThreadRange(1, 4)->UseRealTime();

void BM_FilteredOut(benchmark::State& state) {
  bench().start(std::nullopt, false);
  // Trace is below every level that start installs, so this times rejecting a line that is
  // filtered out.
  for (auto _ : state) krn::log::trace("krn_audio::processor", "sample {}", 1);
  state.SetItemsProcessed(state.iterations());
  bench().stop();
}
BENCHMARK(BM_FilteredOut);

void BM_FormatLine(benchmark::State& state) {
  krn::log::Event event{std::chrono::system_clock::now(),
                        krn::log::Level::info,
                        "krn_engines::http_engine",
                        "[voicevox] 合成 12 件目: 42 文字",
                        {}};
  // Formats one fixed event without colour, apart from any sink or queue.
  for (auto _ : state) benchmark::DoNotOptimize(krn::app::format_log_line(event, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine);

}  // namespace
