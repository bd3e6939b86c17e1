// Ctrl+C, SIGTERM and SIGHUP while a project's lines are in flight, with the
// engine launched by kestrune itself; and their default effect outside that.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

// Files of a dropped project that must not stay: lock files, raw answers and
// hidden temporary files.
std::vector<std::filesystem::path> debris(const std::filesystem::path& project) {
  std::vector<std::filesystem::path> out;
  for (const auto& dir : {project, project / "audio", project / "timeline"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || name.find("_raw") != std::string::npos) out.push_back(entry.path());
    }
  }
  return out;
}

class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, DuringSynthesisDropsTheProjectAndStopsTheEngine) {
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

  run->signal(GetParam());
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

  EXPECT_EQ(debris(scripts / "b"), std::vector<std::filesystem::path>{});
  const std::string run_log = read_file(scripts / "b" / "run.log");
  EXPECT_NE(run_log.find("--- Project: b ---"), std::string::npos) << run_log;
  EXPECT_EQ(run_log.find("--- 失敗"), std::string::npos) << run_log;
  EXPECT_EQ(run_log.find("中断"), std::string::npos) << run_log;

  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*engine_pid); }, 30s));
}

// Before the race the signal's default effect ends the process at once.
TEST_P(Interrupt, WhileTheEngineStartsEndsTheProcessAtOnce) {
  Workspace work;
  LaunchedEngine engine(work.path(), {"--ready-delay-ms", "600000"});
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  work.script("a.txt", voicevox_script(1));

  auto run = work.start({"-v", "scripts"});
  ASSERT_TRUE(test::eventually([&] { return engine.pid().has_value() || !run->running(); }, 60s));
  ASSERT_TRUE(run->running()) << run->err();
  run->signal(GetParam());
  EXPECT_EQ(run->wait(60s), 128 + GetParam()) << run->err();
  EXPECT_EQ(run->err().find("中断"), std::string::npos) << run->err();
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace krn::e2e
