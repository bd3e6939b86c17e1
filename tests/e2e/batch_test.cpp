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

// A project folder named "." or ".." would be the script's folder or its
// parent: such a script fails and writes nothing; the batch goes on.
TEST_F(Batch, AScriptNamedWithDotsFailsWithoutWritingOutsideItsProject) {
  constexpr const char* kSilent = "@scene 前置き\n@script\n#pause 100\n";
  work_.script("..txt", kSilent);
  work_.script("...txt", kSilent);
  work_.script("ok.txt", kSilent);
  const auto scripts = std::filesystem::canonical(work_ / "scripts");

  auto run = work_.run({"scripts"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 1 / 失敗 2 (合計 3) ==="), std::string::npos) << run.err;
  for (const char* name : {"..txt", "...txt"}) {
    const std::string script = (scripts / name).string();
    EXPECT_NE(run.err.find("処理失敗 " + script + ": 台本ファイル名が不正です: " + script), std::string::npos)
        << run.err;
  }
  for (const auto& folder : {scripts, scripts.parent_path()}) {
    for (const char* output : {"audio", "timeline", "run.log", "full_dialogue.wav"})
      EXPECT_FALSE(std::filesystem::exists(folder / output)) << (folder / output);
  }
  EXPECT_TRUE(std::filesystem::exists(scripts / "ok" / "timeline" / "timeline.json"));
}

// The summary's line for a later script that found its project folder taken.
std::string taken_folder_line(const std::filesystem::path& scripts, const char* folder, const char* earlier,
                              const char* later) {
  const std::string script = (scripts / later).string();
  return "失敗: " + script + " — 出力フォルダ " + (scripts / folder).string() + " が先の台本 " +
         (scripts / earlier).string() + " と重複しています: " + script;
}

std::size_t projects_in_run_log(const std::filesystem::path& folder) {
  const std::string run_log = read_file(folder / "run.log");
  std::size_t n = 0;
  for (auto at = run_log.find("--- Project: "); at != std::string::npos; at = run_log.find("--- Project: ", at + 1))
    ++n;
  return n;
}

// The folder as voicevox_script(3) left it: its voices, its subtitles, no second set.
void expect_three_line_project(const std::filesystem::path& folder) {
  const std::string srt = read_file(folder / "timeline" / "subtitles.srt");
  EXPECT_NE(srt.find("3番目の台詞です。"), std::string::npos) << srt;
  for (int i = 1; i <= 3; ++i) EXPECT_GT(wav_frames(folder / "audio" / fmt::format("voice_{:04}.wav", i)), 0u) << i;
  EXPECT_TRUE(files_matching(folder / "audio", "voice_0001_").empty());
}

// Two scripts whose project folder is one: the later fails, naming both, and
// the earlier project keeps what it wrote.
TEST_F(Batch, AScriptWhoseProjectFolderIsTakenFailsAndLeavesItAlone) {
  work_.script("ep.TXT", voicevox_script(3));  // runs first: upper case sorts before lower
  work_.script("ep.txt", voicevox_script(1));
  work_.script("other.txt", "@scene 前置き\n@script\n#pause 100\n");
  work_.script("link.txt", "@scene 前置き\n@script\n#pause 100\n");
  const auto scripts = std::filesystem::canonical(work_ / "scripts");
  // link.txt runs before other.txt, into the same folder through a link.
  std::filesystem::create_directory(scripts / "other");
  std::filesystem::create_directory_symlink("other", scripts / "link");

  auto run = work_.run({"scripts"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 2 / 失敗 2 (合計 4) ==="), std::string::npos) << run.err;
  struct Case {
    const char* folder;
    const char* earlier;
    const char* later;
  };
  for (const auto& c : {Case{"ep", "ep.TXT", "ep.txt"}, Case{"other", "link.txt", "other.txt"}}) {
    EXPECT_NE(run.err.find(taken_folder_line(scripts, c.folder, c.earlier, c.later)), std::string::npos) << run.err;
    EXPECT_EQ(projects_in_run_log(scripts / c.folder), 1u) << c.folder;
  }
  expect_three_line_project(scripts / "ep");
}

// On a file system that ignores letter case, Ep.txt and ep.txt reach one
// project folder through two spellings. A bind mount of ep on Ep, in a mount
// namespace of kestrune's own, makes two such paths: the later script fails
// before it writes anything, and the folder keeps the earlier one's outputs.
TEST_F(Batch, TwoSpellingsOfOneProjectFolderAreOneFolder) {
  work_.script("Ep.txt", voicevox_script(3));  // runs first: upper case sorts before lower
  work_.script("ep.txt", voicevox_script(1));
  const auto scripts = std::filesystem::canonical(work_ / "scripts");
  std::filesystem::create_directory(scripts / "ep");
  std::filesystem::create_directory(scripts / "Ep");
  work_.run_under({KRN_BIND_RUN, (scripts / "ep").string(), (scripts / "Ep").string(), "--"});

  auto run = work_.run({"scripts"});
  if (run.status == 77) GTEST_SKIP() << "no bind mount here: " << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 1 / 失敗 1 (合計 2) ==="), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(taken_folder_line(scripts, "ep", "Ep.txt", "ep.txt")), std::string::npos) << run.err;
  // Outside kestrune's namespace ep is the folder both spellings reached.
  EXPECT_EQ(projects_in_run_log(scripts / "ep"), 1u);
  expect_three_line_project(scripts / "ep");
  EXPECT_TRUE(std::filesystem::is_empty(scripts / "Ep"));
}

}  // namespace
}  // namespace krn::e2e
