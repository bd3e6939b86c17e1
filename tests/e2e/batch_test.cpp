// Batch runs: the strict rule, and a folder of scripts in which one fails.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

std::string script_text(const std::string& speaker, const std::string& line) {
  return fmt::format("@cast\n太郎:{}:ノーマル,voicevox\n\n@scene 部屋\n@script\n太郎: {}\n", speaker, line);
}

// The second cast line is read as a description of the first: a parse warning.
constexpr const char* kWarningScript = R"(@cast
太郎:話者A:ノーマル,voicevox
花子:話者B:ノーマル,voicevox

@scene 部屋
@script
太郎: こんにちは。
)";

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.ready());
    auto spec = work_.spec();
    spec.voicevox.url = engine_.url();
    work_.write_config(spec);
  }

  Workspace work_;
  FakeEngineProcess engine_{"voicevox", work_ / "engine"};
};

TEST_F(Batch, StrictModeFailsAScriptWithWarningsAndNoStrictRunsIt) {
  const auto script = std::filesystem::canonical(work_.script("warned.txt", kWarningScript));
  const auto project = work_ / "scripts" / "warned";

  auto strict = work_.run({script.string()}, "strict");
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("=== バッチ完了: 成功 0 / 失敗 1 (合計 1) ==="), std::string::npos) << strict.err;
  EXPECT_NE(strict.err.find("失敗: " + script.string() + " — strict: パース警告あり (3行目: "), std::string::npos)
      << strict.err;
  EXPECT_NE(strict.err.find("Error: 1 台本が失敗しました\n"), std::string::npos) << strict.err;
  EXPECT_FALSE(std::filesystem::exists(project));
  // Nothing left to run: no engine was even asked.
  EXPECT_TRUE(engine_.requests().empty());

  auto relaxed = work_.run({"--no-strict", script.string()}, "relaxed");
  EXPECT_EQ(relaxed.status, 0) << relaxed.err;
  EXPECT_NE(relaxed.err.find("=== バッチ完了: 成功 1 / 失敗 0 (合計 1) ==="), std::string::npos) << relaxed.err;
  EXPECT_EQ(relaxed.err.find("Error:"), std::string::npos) << relaxed.err;
  EXPECT_GT(wav_frames(project / "audio" / "voice_0001.wav"), 0u);
  EXPECT_GT(wav_frames(project / "full_dialogue.wav"), 0u);
  EXPECT_NE(read_file(project / "run.log").find("パース警告 [3行目]: "), std::string::npos)
      << read_file(project / "run.log");
}

// A dropped line's text reaches run.log escaped as a debug print escapes it,
// and a script name that is not UTF-8 reaches the console and the global log
// lossily converted: neither can break a log line or carry raw bytes.
TEST_F(Batch, OddTextsAndNamesReachTheLogsEscapedOrLossy) {
  work_.script("bad\xff.txt", script_text("話者A", "はい。"));
  work_.script("odd.txt", script_text("話者Z", "改行\u2028と\u0085です。"));
  auto run = work_.run({"scripts"});
  EXPECT_EQ(run.status, 1);

  const std::string run_log = read_file(work_ / "scripts" / "odd" / "run.log");
  EXPECT_NE(run_log.find("text=\"改行\\u{2028}と\\u{85}です。\" reason="), std::string::npos) << run_log;

  std::string global;
  for (const auto& entry : std::filesystem::directory_iterator(work_ / "appdata" / "Kestrune" / "logs"))
    global += read_file(entry.path());
  for (const std::string& log : {run.err, global}) {
    EXPECT_EQ(log.find('\xff'), std::string::npos) << log;
    EXPECT_NE(log.find("/scripts/bad\uFFFD.txt — 台本ファイル名が不正です: "), std::string::npos) << log;
  }
  EXPECT_NE(global.find("/scripts/bad\uFFFD.txt\n"), std::string::npos) << global;
}

TEST_F(Batch, OneFailingScriptOfThreeFailsTheRunAfterTheOthers) {
  work_.script("a.txt", script_text("話者A", "一つ目です。"));
  work_.script("b.txt", script_text("話者Z", "この話者はいません。"));
  work_.script("c.txt", script_text("話者B", "三つ目です。"));
  const auto scripts = std::filesystem::canonical(work_ / "scripts");

  auto run = work_.run({"scripts"});
  EXPECT_EQ(run.status, 1);
  const std::string summary = "=== バッチ完了: 成功 2 / 失敗 1 (合計 3) ===";
  const std::string reason = "1件中1件の音声生成に失敗しました（成功0件）。詳細はログを参照してください。";
  const std::string failure = "失敗: " + (scripts / "b.txt").string() + " — " + reason;
  const auto summary_at = run.err.find(summary);
  ASSERT_NE(summary_at, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(failure, summary_at), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("処理失敗 " + (scripts / "b.txt").string() + ": " + reason), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error: 1 台本が失敗しました\n"), std::string::npos) << run.err;

  for (const char* good : {"a", "c"}) {
    SCOPED_TRACE(good);
    EXPECT_GT(wav_frames(scripts / good / "audio" / "voice_0001.wav"), 0u);
    EXPECT_GT(wav_frames(scripts / good / "full_dialogue.wav"), 0u);
    EXPECT_NE(read_file(scripts / good / "run.log").find(fmt::format("--- 完了: {} ---", good)), std::string::npos);
  }
  // The failed project still ran its exports, and its run.log ends with the failure.
  const std::string failed_log = read_file(scripts / "b" / "run.log");
  EXPECT_NE(failed_log.find("台詞欠落: cast=太郎 text=\"この話者はいません。\" reason=合成失敗: "), std::string::npos)
      << failed_log;
  EXPECT_NE(failed_log.find("--- 失敗: b — " + reason + " ---"), std::string::npos) << failed_log;
  EXPECT_FALSE(std::filesystem::exists(scripts / "b" / "audio" / "voice_0001.wav"));
  EXPECT_TRUE(std::filesystem::exists(scripts / "b" / "timeline" / "timeline.json"));
}

}  // namespace
}  // namespace krn::e2e
