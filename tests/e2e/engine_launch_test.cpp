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

// A cleaner removes the engine's lifetime token while a run uses the engine;
// a second run then shares it and outlives the first.
TEST(EngineLaunch, RemovedTokenDoesNotEndTheEngineThatASecondRunUses) {
  Workspace work;
  const auto gate = work / "gate";
  LaunchedEngine engine(work.path(), {"--synthesis-gate", gate.string()});
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  work.script("a.txt", voicevox_script(2));
  work.script("b.txt", voicevox_script(3));

  auto first = work.start({"-v", "scripts/a.txt"}, "a");
  ASSERT_TRUE(test::eventually(
      [&] { return count_requests(engine.request_log, "/synthesis") >= 1 || !first->running(); }, 60s));
  ASSERT_TRUE(first->running()) << first->err();
  const auto port = engine.table.url.substr(engine.table.url.rfind(':') + 1);
  const auto token = work / "appdata" / "Kestrune" / "engines" / fmt::format("kestrune_engine_voicevox_{}.token", port);
  ASSERT_TRUE(std::filesystem::remove(token));

  auto second = work.start({"-v", "scripts/b.txt"}, "b");
  ASSERT_TRUE(test::eventually(
      [&] { return second->err().find("[voicevox] 既に起動しています。") != std::string::npos || !second->running(); },
      60s));
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(60s), 1) << first->err();

  write_file(gate, "go");
  const auto status = second->wait(120s);
  const std::string err = second->err();
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("=== バッチ完了: 成功 1 / 失敗 0 (合計 1) ==="), std::string::npos) << err;
  for (int i = 1; i <= 3; ++i)
    EXPECT_GT(wav_frames(work / "scripts" / "b" / "audio" / fmt::format("voice_{:04}.wav", i)), 0u) << i;

  const auto pid = engine.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));
}

}  // namespace
}  // namespace krn::e2e
