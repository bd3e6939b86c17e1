// The start of a generate run as the built program does it: logging set up
// from the environment, script collection, the first log lines and the
// configuration that ends the run when it is missing.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace krn::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class GenerateStart : public ::testing::Test {
 protected:
  // Every run gets this empty a.txt as its last argument, so collection succeeds with the single
  // script that kCount reports, unless a test adds a failing path.
  GenerateStart() { test::write_file(dir_ / "a.txt", ""); }

  // emplace leaves keys the test already set untouched, so these are only defaults: the global log
  // goes under the temporary folder, KESTRUNE_LOG is dropped (nullopt marks a variable to remove)
  // and colour is off.
  test::RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("LOCALAPPDATA", dir_.path().string());
    env.emplace("KESTRUNE_LOG", std::nullopt);
    env.emplace("NO_COLOR", "1");
    args.push_back((dir_ / "a.txt").string());
    return test::run_kestrune(args, env);
  }
  // Joins every daily file under Kestrune/logs and checks that each name ends in a date; with no
  // folder it returns an empty string, which the tests read as nothing logged.
  std::string global_log() const {
    std::string text;
    const auto logs = dir_ / "Kestrune" / "logs";
    if (!fs::exists(logs)) return text;
    for (const auto& entry : fs::directory_iterator(logs)) {
      EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(kestrune\.log\.\d{4}-\d\d-\d\d)")))
          << entry.path();
      text += test::read_file(entry.path());
    }
    return text;
  }

  test::TempDir dir_;
};

// The leading space is there because levels are right-aligned to five characters.
constexpr const char* kCount = " INFO kestrune: 処理対象: 1 台本\n";
// No config.toml beside the built program or in the working folder.
constexpr const char* kNoConfig = "Error: 設定ファイルの読み込みに失敗しました: ";

// Without -v the console stays quiet: the count line reaches only the global file, and stderr
// holds just the missing-configuration error, which ends the run with status 1. The configuration
// sought is config.toml beside the built program.
TEST_F(GenerateStart, QuietConsoleFullGlobalFile) {
  auto result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, ::testing::StartsWith(kNoConfig));
  EXPECT_THAT(global_log(), HasSubstr(kCount));
  EXPECT_THAT(global_log(),
              HasSubstr("INFO kestrune: 設定ファイル: " + fs::path(KRN_EXE).parent_path().string() + "/config.toml\n"));
}

// -v adds info lines to stderr, and the NO_COLOR from run() keeps them free of ANSI escapes.
TEST_F(GenerateStart, VerboseShowsProgress) {
  auto result = run({"-v"});
  EXPECT_THAT(result.err, HasSubstr(kCount));
  EXPECT_THAT(result.err, HasSubstr(kNoConfig));
  EXPECT_THAT(result.err, Not(HasSubstr("\x1b[")));
}

TEST_F(GenerateStart, DirectiveVariable) {
  // Valid: used whatever -v says.
  auto quiet = run({"-vv"}, {{"KESTRUNE_LOG", "warn"}});
  EXPECT_THAT(quiet.err, Not(HasSubstr("INFO")));
  // The valid directive overrides -vv, and the global file gets no line because nothing in this
  // run reaches warn.
  EXPECT_EQ(global_log(), "");
  // Invalid: one warning with the value, then the defaults by -v.
  auto invalid = run({"-v"}, {{"KESTRUNE_LOG", "kestrune=loud"}});
  EXPECT_THAT(invalid.err,
              ::testing::StartsWith("KESTRUNE_LOGを解釈できません。既定のログ設定で続行します: kestrune=loud\n"));
  EXPECT_THAT(invalid.err, HasSubstr(kCount));
  // The warn run before wrote no file, so this text comes from the invalid-directive run alone.
  EXPECT_THAT(global_log(), HasSubstr(kCount));
}

// An empty KESTRUNE_LOG is a filter that enables nothing, not an unset variable; the configuration
// error still heads stderr even though nothing is logged.
TEST_F(GenerateStart, EmptyDirectiveCountsAsSetAndWritesNothing) {
  auto result = run({"-vv"}, {{"KESTRUNE_LOG", ""}});
  EXPECT_THAT(result.err, ::testing::StartsWith(kNoConfig));
  EXPECT_EQ(global_log(), "");
}

// Only a non-empty NO_COLOR turns colour off; an empty value leaves the green INFO escape in
// place.
TEST_F(GenerateStart, NoColor) {
  EXPECT_THAT(run({"-v"}, {{"NO_COLOR", ""}}).err, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(run({"-v"}, {{"NO_COLOR", "yes"}}).err, Not(HasSubstr("\x1b")));
}

// The state folder falls back from LOCALAPPDATA to XDG_STATE_HOME, then to HOME/.local/state. With
// none of them set, the run warns first and carries on without a global file.
TEST_F(GenerateStart, StateFolderFallbacks) {
  test::TempDir state;
  auto xdg = run({}, {{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", state.path().string()}});
  EXPECT_THAT(xdg.err, ::testing::StartsWith(kNoConfig));
  ASSERT_TRUE(fs::exists(state / "Kestrune" / "logs"));

  test::TempDir home;
  run({}, {{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", home.path().string()}});
  EXPECT_TRUE(fs::exists(home / ".local" / "state" / "Kestrune" / "logs"));

  auto none = run({"-v"}, {{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_THAT(none.err, ::testing::StartsWith("%LOCALAPPDATA% を取得できません。全体ログなしで続行します。\n"));
  EXPECT_THAT(none.err, HasSubstr(kCount));
}

// A plain file named Kestrune stops the logs folder from being made. The warning names that
// folder, puts the system error after the dash, and the console still logs.
TEST_F(GenerateStart, GlobalFileThatCannotBeOpened) {
  test::write_file(dir_ / "Kestrune", "a file where the folder should be");
  auto result = run({"-v"});
  EXPECT_THAT(result.err, ::testing::StartsWith("全体ログを開けません。全体ログなしで続行します: " +
                                                (dir_ / "Kestrune" / "logs").string() + " — "));
  EXPECT_THAT(result.err, HasSubstr(kCount));
}

// The missing path fails collection before any log line, so stderr holds exactly one error and the
// global file gets nothing.
TEST_F(GenerateStart, CollectionErrorEndsTheRun) {
  auto result = run({(dir_ / "missing.txt").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: 台本パスが見つかりません: " + (dir_ / "missing.txt").string() + "\n");
  EXPECT_EQ(global_log(), "");
}

// Calls run_kestrune directly, so no a.txt or default variables are added; compose must not create
// the Kestrune state folder.
TEST_F(GenerateStart, ComposeTouchesNoLog) {
  auto result = test::run_kestrune({"compose", dir_.path().string()}, {{"LOCALAPPDATA", dir_.path().string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: "));
  EXPECT_FALSE(fs::exists(dir_ / "Kestrune"));
}

}  // namespace
}  // namespace krn::app
