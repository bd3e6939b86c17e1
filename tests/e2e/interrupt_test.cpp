// Ctrl+C while a project's lines are in flight, with the engine launched by
// kestrune itself.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

std::string voicevox_script(int lines) {
  std::string text = "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n";
  for (int i = 1; i <= lines; ++i) text += fmt::format("太郎: {}番目の台詞です。\n", i);
  return text;
}

// Kills what a failed test would otherwise leave running.
struct KillAtEnd {
  std::filesystem::path pid_file;
  ~KillAtEnd() {
    if (auto pid = read_number_file(pid_file); pid && test::process_alive(static_cast<pid_t>(*pid)))
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
};

TEST(Interrupt, CtrlCDuringSynthesisDropsTheProjectAndStopsTheEngine) {
  Workspace work;
  const int port = test::free_port();
  const auto pid_file = work / "engine.pid";
  const auto request_log = work / "requests.log";
  KillAtEnd cleanup{pid_file};
  auto spec = work.spec();
  spec.voicevox.url = fmt::format("http://127.0.0.1:{}", port);
  spec.voicevox.exe_path = KRN_FAKE_ENGINE;
  // The gate file never appears: every synthesis stays in flight.
  spec.voicevox.args = {"--kind",        "voicevox",           "--port",           std::to_string(port),
                        "--pid-file",    pid_file.string(),    "--request-log",    request_log.string(),
                        "--synthesis-gate", (work / "never").string()};
  work.write_config(spec);
  // The first project has nothing to say and finishes at once.
  work.script("a.txt", "@scene 前置き\n@script\n#pause 100\n");
  work.script("b.txt", voicevox_script(3));
  work.script("c.txt", voicevox_script(1));
  const auto scripts = work / "scripts";

  auto run = work.start({"-v", "scripts"});
  ASSERT_TRUE(test::eventually([&] { return count_requests(request_log, "/synthesis") >= 1 || !run->running(); },
                               60s));
  ASSERT_TRUE(run->running()) << run->err();
  ASSERT_FALSE(files_matching(scripts / "b", ".krn_generation").empty());
  const auto engine_pid = read_number_file(pid_file);
  ASSERT_TRUE(engine_pid);
  ASSERT_TRUE(test::process_alive(static_cast<pid_t>(*engine_pid)));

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

  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(static_cast<pid_t>(*engine_pid)); }, 30s));
}

}  // namespace
}  // namespace krn::e2e
