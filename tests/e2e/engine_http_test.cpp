// How kestrune's requests to its engines meet the machine's network
// settings and answers that no spoken line can have.
#include "e2e_support.hpp"
#include "proxy_environment.hpp"

#include <fmt/ranges.h>

namespace krn::e2e {
namespace {

// The proxy is a fake engine that logs every request, whose target would be
// the engine's absolute URL. Each spelling of this machine in the engine's
// url, with every proxy variable or only one of them set.
TEST(EngineHttp, ProxyVariablesLeaveLoopbackEnginesAlone) {
  struct Case {
    const char* host;
    std::vector<std::string> proxy_variables;
  };
  const Case cases[] = {
      {"127.0.0.1", {}},
      {"engine.localhost", {"http_proxy"}},
      {"engine.localhost", {"ALL_PROXY"}},
      {"0.0.0.0", {"http_proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.host, fmt::join(c.proxy_variables, " ")));
    Workspace work;
    FakeEngineProcess voicevox("voicevox", work / "engine");
    FakeEngineProcess proxy("xtts", work / "proxy");
    ASSERT_TRUE(voicevox.ready() && proxy.ready());
    auto spec = work.spec();
    spec.voicevox.url = fmt::format("http://{}:{}", c.host, voicevox.port());
    work.write_config(spec);
    work.script("ep.txt", voicevox_script(3));

    auto environment = test::proxy_environment(proxy.url());
    if (!c.proxy_variables.empty()) {
      for (auto& [name, value] : environment) value.reset();
      for (const auto& name : c.proxy_variables) environment[name] = proxy.url();
    }
    auto run = work.start({"scripts/ep.txt"}, "run", "config.toml", environment);
    EXPECT_EQ(run->wait(120s), 0) << run->err();
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(voicevox.requests().size(), 2u + 2u * 3u);
    EXPECT_GT(wav_frames(work / "scripts" / "ep" / "audio" / "voice_0003.wav"), 0u);
  }
}

// A 1.5 GB synthesis answer, sent chunked: refused at 256 MiB while it
// arrives, so the run never holds more than about that.
TEST(EngineHttp, EndlessSynthesisAnswerFailsItsLineWithBoundedMemory) {
  Workspace work;
  FakeEngineProcess voicevox("voicevox", work / "engine", {"--huge-synthesis", "1610612736"});
  ASSERT_TRUE(voicevox.ready());
  auto spec = work.spec();
  spec.voicevox.url = voicevox.url();
  work.write_config(spec);
  work.script("ep.txt", voicevox_script(1));

  auto process = work.start({"scripts/ep.txt"});
  EXPECT_EQ(process->wait(120s), 1) << process->err();
  ASSERT_TRUE(process->peak_rss_kib());
  // About 540 MiB: the answer's buffer while it last doubled; holding the
  // whole answer takes well over 1 GiB.
  EXPECT_LT(*process->peak_rss_kib(), 768 * 1024) << "KiB";

  const auto project = work / "scripts" / "ep";
  const std::string run_log = read_file(project / "run.log");
  const std::string refused =
      fmt::format("{}/synthesis?speaker=2 からの応答が 256 MiB を超えたため受信を中止しました", voicevox.url());
  EXPECT_NE(run_log.find("台詞欠落: cast=太郎 text=\"1番目の台詞です。\" reason=合成失敗: " + refused),
            std::string::npos)
      << run_log;
  // Neither the raw answer nor a voice file is left.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(project / "audio", ec)) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace krn::e2e
