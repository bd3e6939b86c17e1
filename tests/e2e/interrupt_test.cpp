// Ctrl+C while a project's lines are in flight, with the engine launched by
// kestrune itself.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

TEST(Interrupt, CtrlCDuringSynthesisDropsTheProjectAndStopsTheEngine) {
  Workspace work;
  // The gate file never appears: every synthesis stays in flight.
  LaunchedEngine engine(work.path(), {"--synthesis-gate", (work / "never").string()});
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  // The first project has nothing to say and finishes at once.
  work.script("a.txt", "@scene 前置き\n@script\n#pause 100\n");
  work.script("b.txt", voicevox_script(3));
  work.script("c.txt", voicevox_script(1));
  const auto scripts = work / "scripts";

  auto run = work.start({"-v", "scripts"});
  ASSERT_TRUE(
      test::eventually([&] { return count_requests(engine.request_log, "/synthesis") >= 1 || !run->running(); }, 60s));
  ASSERT_TRUE(run->running()) << run->err();
  ASSERT_FALSE(files_matching(scripts / "b", ".krn_generation").empty());
  const auto engine_pid = engine.pid();
  ASSERT_TRUE(engine_pid);
  ASSERT_TRUE(test::process_alive(*engine_pid));

  run->signal(SIGINT);
  const auto status = run->wait(60s);
  const std::string err = run->err();
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("中断(Ctrl+C)を検知しました。生成を打ち切り、出力ロックを解放します。"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Error: ユーザーにより中断されました\n")) << err;
  EXPECT_EQ(err.find("バッチ完了"), std::string::npos) << err;

  EXPECT_NE(err.find("[1/3] 完了: "), std::string::npos) << err;
  EXPECT_NE(err.find("[2/3] 処理開始: "), std::string::npos) << err;
  EXPECT_EQ(err.find("[3/3]"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(scripts / "c"));

  EXPECT_TRUE(files_matching(scripts / "b", ".krn_generation").empty());
  const std::string run_log = read_file(scripts / "b" / "run.log");
  EXPECT_NE(run_log.find("--- Project: b ---"), std::string::npos) << run_log;
  EXPECT_EQ(run_log.find("--- 失敗"), std::string::npos) << run_log;
  EXPECT_EQ(run_log.find("中断"), std::string::npos) << run_log;

  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*engine_pid); }, 30s));
}

}  // namespace
}  // namespace krn::e2e
