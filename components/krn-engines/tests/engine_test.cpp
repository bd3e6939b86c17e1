#include "krn/engines/engine.hpp"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "krn/engines/http_engine.hpp"
#include "krn/engines/xtts_engine.hpp"
#include "log_capture.hpp"

namespace krn::engines {
namespace {

class CountingEngine final : public Engine {
 public:
  Result<void> start(std::stop_token) override { return {}; }
  Result<void> synthesize(std::string_view, const core::Cast&, const std::filesystem::path&,
                          std::stop_token) override {
    return {};
  }
  bool has_speaker(const core::Cast&) override { return true; }
  void release() override { ++releases; }
  std::atomic<int> releases = 0;
};

TEST(EngineRegistry, GetEngineMatchesNamesExactly) {
  EngineRegistry registry;
  auto voicevox = std::make_shared<CountingEngine>();
  registry.emplace("voicevox", voicevox);
  EXPECT_EQ(get_engine(registry, "voicevox"), voicevox);
  EXPECT_EQ(get_engine(registry, "VOICEVOX"), nullptr);
  EXPECT_EQ(get_engine(registry, ""), nullptr);
  EXPECT_EQ(get_engine(registry, "voicevox "), nullptr);
  EXPECT_EQ(voicevox.use_count(), 2);  // the registry and this test
}

TEST(EngineRegistry, StopAllReleasesEveryEngineInMapOrder) {
  EngineRegistry registry;
  std::vector<std::shared_ptr<CountingEngine>> engines;
  for (const char* name : {"voicevox", "aivis", "xtts"}) {
    engines.push_back(std::make_shared<CountingEngine>());
    registry.emplace(name, engines.back());
  }
  LogCapture logs;
  stop_all_engines(registry);
  std::vector<std::string> expected;
  for (const auto& [name, engine] : registry) expected.push_back("[" + name + "] エンジンを停止します。");
  EXPECT_EQ(logs.messages("krn_engines::engine"), expected);
  EXPECT_EQ(logs.lines().size(), 3u);
  for (const auto& engine : engines) EXPECT_EQ(engine->releases, 1);
}

TEST(EngineRegistry, StopAllWithNeverStartedEnginesWritesOnlyItsLines) {
  auto client = test_client();
  EngineRegistry registry;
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
