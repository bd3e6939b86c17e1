/*
 * Tests the engine registry. get_engine looks engines up by exact name, and stop_all_engines logs
 * one line for each engine before releasing it, in the registry's own iteration order. StubEngine
 * stands in for a real engine so that releases can be observed. A further test stops real HTTP and
 * XTTS engines that were never started and checks that only the stop lines are written.
 */
#include "krn/engines/engine.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "krn/engines/http_engine.hpp"
#include "krn/engines/xtts_engine.hpp"
#include "log_capture.hpp"

namespace krn::engines {
namespace {

// Does nothing but call `on_release`, if given, when released.
class StubEngine final : public Engine {
 public:
  // The default, empty on_release makes release a no-op.
  explicit StubEngine(std::function<void()> on_release = {}) : on_release_(std::move(on_release)) {}
  Result<void> start(std::stop_token) override { return {}; }
  Result<void> synthesize(std::string_view, const core::Cast&, const std::filesystem::path&, std::stop_token) override {
    return {};
  }
  bool has_speaker(const core::Cast&) override { return true; }
  void release() override {
    if (on_release_) on_release_();
  }

 private:
  std::function<void()> on_release_;
};

TEST(EngineRegistry, GetEngineMatchesNamesExactly) {
  EngineRegistry registry;
  auto voicevox = std::make_shared<StubEngine>();
  registry.emplace("voicevox", voicevox);
  EXPECT_EQ(get_engine(registry, "voicevox"), voicevox);
  EXPECT_EQ(get_engine(registry, "VOICEVOX"), nullptr);
  EXPECT_EQ(get_engine(registry, ""), nullptr);
  EXPECT_EQ(get_engine(registry, "voicevox "), nullptr);
  EXPECT_EQ(voicevox.use_count(), 2);  // the registry and this test
}

TEST(EngineRegistry, StopAllReleasesEveryEngineInMapOrder) {
  LogCapture logs;
  // Each release notes its engine's name and how many lines were logged by then.
  std::vector<std::pair<std::string, std::size_t>> releases;
  EngineRegistry registry;
  for (std::string name : {"voicevox", "aivis", "xtts"}) {
    registry.emplace(name,
                     std::make_shared<StubEngine>([&, name] { releases.emplace_back(name, logs.lines().size()); }));
  }
  std::vector<std::string> map_order;
  for (const auto& entry : registry) map_order.push_back(entry.first);

  stop_all_engines(registry);

  std::vector<std::string> released, lines;
  for (const auto& [name, logged] : releases) {
    released.push_back(name);
    lines.push_back("[" + name + "] エンジンを停止します。");
    // The Nth release must see exactly N lines logged. For example, the first release finds one
    // line, its own stop message, which shows that each line comes just before its own engine's
    // release.
    EXPECT_EQ(logged, released.size()) << name << ": its own line comes just before its release";
  }
  EXPECT_THAT(released, ::testing::UnorderedElementsAre("voicevox", "aivis", "xtts"));
  EXPECT_EQ(released, map_order);
  EXPECT_EQ(logs.messages("krn_engines::engine"), lines);
  // No line is logged beyond the three stop messages.
  EXPECT_EQ(logs.lines().size(), 3u);
}

TEST(EngineRegistry, StopAllWithNeverStartedEnginesWritesOnlyItsLines) {
  auto client = test_client();
  EngineRegistry registry;
  // Loopback port 1 stands for a server that is not there; none of these engines is started before
  // stop_all_engines.
  registry.emplace("voicevox", std::make_shared<HttpEngine>(launch_at("voicevox", "http://127.0.0.1:1"), client));
  registry.emplace("aivis", std::make_shared<HttpEngine>(launch_at("aivis", "http://127.0.0.1:1"), client));
  registry.emplace("xtts", std::make_shared<XttsEngine>(launch_at("xtts", "http://127.0.0.1:1"), client));
  LogCapture logs;
  stop_all_engines(registry);
  std::vector<LoggedLine> expected;
  for (const auto& [name, engine] : registry) {
    expected.push_back({log::Level::info, "krn_engines::engine", "[" + name + "] エンジンを停止します。"});
  }
  EXPECT_EQ(logs.lines(), expected);
}

}  // namespace
}  // namespace krn::engines
