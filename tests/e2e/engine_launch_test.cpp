// The engine that kestrune launches for a run lives exactly as long as the run.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

TEST(EngineLaunch, LaunchedEngineServesTheRunAndEndsWithIt) {
  Workspace work;
  LaunchedEngine engine(work.path());
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  work.script("hello.txt", "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n太郎: こんにちは。\n");

  auto run = work.run({"-v", "scripts/hello.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[voicevox] 起動を確認できません。プロセスを起動します: " KRN_FAKE_ENGINE), std::string::npos)
      << run.err;
  EXPECT_GT(wav_frames(work / "scripts" / "hello" / "audio" / "voice_0001.wav"), 0u);
  EXPECT_EQ(count_requests(engine.request_log, "/synthesis"), 1u);

  const auto pid = engine.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));
}

}  // namespace
}  // namespace krn::e2e
