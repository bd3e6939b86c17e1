// Synthesis throughput of the HTTP engine client against the in-process fake
// VOICEVOX-style server: 200 lines on 4 threads through the one shared client;
// and single requests with the connection cache against a new client each.
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_engines.hpp"
#include "krn/engines/http_engine.hpp"
#include "temp_dir.hpp"

namespace {

using namespace krn;

// The lines are dealt out by stride, so each of the 4 threads synthesizes 50 of the 200.
constexpr int kLines = 200;
constexpr int kThreads = 4;

core::Cast cast() {
  core::Cast c;
  c.speaker = "話者A";
  c.params = {{"style", "ノーマル"}, {"speedScale", 1.2}};
  return c;
}

// All threads share one engine and one HTTP client. A failed start aborts the whole binary, and a
// failed synthesis only sets `failed`, which is checked after every iteration has run.
void BM_Synthesize200Lines4Threads(benchmark::State& state) {
  fake::FakeEngineServer server(fake::FakeKind::voicevox);
  const krn::test::TempDir temp("krn-engines-bench");
  const std::filesystem::path& folder = temp.path();
  auto make_engine = [&] {
    engines::EngineLaunch launch;
    launch.name = "voicevox";
    launch.url = server.url();
    auto engine = std::make_shared<engines::HttpEngine>(launch, *engines::HttpClient::create({}));
    if (!engine->start({})) std::abort();
    return engine;
  };
  auto shared = make_engine();  // one engine, one client: what a run uses
  const core::Cast voice = cast();
  std::atomic<bool> failed = false;

  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kLines; i += kThreads) {
          // Each line writes its own file, so no two threads write the same path; later iterations
          // overwrite the same 200 files.
          auto path = folder / ("line_" + std::to_string(i) + ".wav");
          if (!shared->synthesize("こんにちは、今日はいい天気ですね。", voice, path, {})) failed = true;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  if (failed) state.SkipWithError("a synthesis failed");
  state.SetItemsProcessed(state.iterations() * kLines);
  // Every request the server saw, divided by the lines synthesized; the +1 keeps the divisor above
  // zero and makes the value slightly low, as 1200 requests over 3 iterations give 1200 / 601 ≈
  // 2.0.
  state.counters["requests_per_line"] =
      static_cast<double>(server.requests().size()) / static_cast<double>(state.iterations() * kLines + 1);
}
BENCHMARK(BM_Synthesize200Lines4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioQueryRequest(benchmark::State& state) {
  // With reuse 1 every request goes through one shared client and its connection cache; with 0 a
  // new client is created per request, so the gap between the two runs is the cost of a fresh
  // connection.
  const bool reuse = state.range(0) == 1;
  fake::FakeEngineServer server(fake::FakeKind::voicevox);
  auto shared = *engines::HttpClient::create({});
  const std::string url = server.url() + "/audio_query";
  for (auto _ : state) {
    auto client = reuse ? shared : *engines::HttpClient::create({});
    auto response = client->post(url, {{"text", "こんにちは"}, {"speaker", "2"}}, std::nullopt);
    // Both a transport failure (no response) and a non-success status count as failed.
    if (!response || !response->success()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_AudioQueryRequest)->ArgName("reuse")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Start-up against a speaker list of one speaker with 40,000 styles, some
// names repeated: the style table is built in one pass.
void BM_StartWithManyStyles(benchmark::State& state) {
  fake::FakeEngineServer server(fake::FakeKind::voicevox);
  nlohmann::json styles = nlohmann::json::array();
  // Names wrap at 30000, so style0 to style9999 each occur twice while every id stays unique.
  for (int i = 0; i < state.range(0); ++i) styles.push_back({{"name", "style" + std::to_string(i % 30000)}, {"id", i}});
  server.set_speakers(nlohmann::json::array({{{"name", "話者A"}, {"styles", styles}}}));
  engines::EngineLaunch launch;
  launch.name = "voicevox";
  launch.url = server.url();
  auto engine = std::make_shared<engines::HttpEngine>(launch, *engines::HttpClient::create({}));
  for (auto _ : state) {
    // The same engine is started again on each iteration, so only start-up is timed and not
    // construction.
    if (!engine->start({})) state.SkipWithError("start failed");
  }
}
BENCHMARK(BM_StartWithManyStyles)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
