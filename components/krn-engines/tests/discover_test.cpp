/*
 * Tests discover_exe_path by building install trees in a temporary folder, setting the five
 * environment variables it reads, and checking both the path it returns and the log lines it
 * writes. Each Case names the variables, the files to create, the engine, the configured path and
 * the expected result. run resets the folder and the environment for every case, and teardown
 * restores the saved variables and clears the log subscriber. Together the cases fix the search
 * order: a configured file, then bare names on PATH with PATHEXT extensions, then per-engine
 * install folders under APPDATA, LOCALAPPDATA and ProgramFiles.
 */
#include "krn/engines/discover.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "krn/core/log.hpp"

namespace krn::engines {
namespace {

namespace fs = std::filesystem;

// A log subscriber that records each event as "level target: message", with the mutex guarding the
// vector while events arrive.
class Capture : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines.push_back(
        fmt::format("{} {}: {}", event.level == log::Level::warn ? "warn" : "info", event.target, event.message));
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

// Every variable discovery may read. SetUp saves them, and each case sets or unsets all five, so
// the host's own values never reach a case.
constexpr const char* kVariables[] = {"PATH", "PATHEXT", "APPDATA", "LOCALAPPDATA", "ProgramFiles"};
// A VOICEVOX install path relative to APPDATA or LOCALAPPDATA, used as both a file to create and
// an expected result.
constexpr const char* kVoicevoxApp = "voicevox/vvpp-engines/VOICEVOX_Engine+074fc39e-678b-4c13-8916-ffca8d505d1d/run";

// Paths in a case are relative to the test folder; "@" stands for it.
struct Case {
  const char* what;
  std::map<std::string, std::optional<std::string>> env;  // unset when absent or none
  std::vector<std::string> files;
  std::string engine;
  std::optional<std::string> configured;
  std::optional<std::string> expected;
  std::vector<std::string> lines;
};

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables)
      if (const char* value = std::getenv(name)) saved_[name] = value;
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
    log::set_subscriber(nullptr);
  }

  // Replaces every '@' with the test folder, e.g. "@/a:@/b" becomes "<dir>/a:<dir>/b".
  std::string at(std::string text) const {
    for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, dir_.string());
    return text;
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so files left by the previous case cannot satisfy
    // this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& file : c.files) {
      fs::path path = dir_ / file;
      fs::create_directories(path.parent_path());
      // Only the files' existence matters; each one holds the same one-line script.
      std::ofstream(path) << "#!/bin/sh\n";
    }
    for (const char* name : kVariables) {
      auto it = c.env.find(name);
      if (it == c.env.end() || !it->second)
        ::unsetenv(name);
      else
        ::setenv(name, at(*it->second).c_str(), 1);
    }
    auto capture = std::make_shared<Capture>();
    log::set_subscriber(capture);
    // Configured and expected paths get the same '@' expansion, so a case compares absolute paths
    // without knowing the folder.
    auto configured = c.configured ? std::optional<std::string>(at(*c.configured)) : std::nullopt;
    auto expected = c.expected ? std::optional<std::string>(at(*c.expected)) : std::nullopt;
    EXPECT_EQ(discover_exe_path(c.engine, configured), expected);
    std::vector<std::string> lines;
    for (const auto& line : c.lines) lines.push_back(at(line));
    EXPECT_EQ(capture->lines, lines);
  }

  std::map<std::string, std::string> saved_;
  // temp_ is declared before dir_, so it is already constructed when dir_ is initialised from its
  // path.
  const test::TempDir temp_{"krn_discover"};
  const fs::path dir_ = temp_.path();
};

// Expected log prefixes: kWarn is followed by the configured value that could not be used, and
// kFound by the path detected in an install folder.
const std::string kWarn =
    "warn krn_engines::discover: [voicevox] exe_path が見つかりません。インストール済みのエンジンを探します: ";
const std::string kFound = "info krn_engines::discover: [voicevox] エンジンの実行ファイルを自動検出しました: ";

TEST_F(Discover, ConfiguredPathsAndInstallFolders) {
  // Per these cases, a configured path that is not found comes back unchanged when nothing is
  // installed, and only "voicevox" and "aivis", spelled exactly, trigger the install-folder
  // search.
  const Case cases[] = {
      {"an existing configured path wins over installed engines",
       {{"APPDATA", "@/roaming"}},
       {"engine/run", std::string("roaming/") + kVoicevoxApp},
       "voicevox",
       "@/engine/run",
       "@/engine/run",
       {}},
      {"a configured folder falls back to the first installed engine",
       {{"APPDATA", "@/roaming"}, {"ProgramFiles", "@/pf"}},
       {"engine/x", "pf/VOICEVOX/vv-engine/run"},
       "voicevox",
       "@/engine",
       "@/pf/VOICEVOX/vv-engine/run",
       {kWarn + "@/engine", kFound + "@/pf/VOICEVOX/vv-engine/run"}},
      {"a missing configured file with nothing installed stays as written",
       {{"LOCALAPPDATA", "@/local"}},
       {},
       "voicevox",
       "@/missing/run",
       "@/missing/run",
       {kWarn + "@/missing/run"}},
      {"APPDATA unset: the later rows are still tried",
       {{"LOCALAPPDATA", "@/local"}},
       {std::string("local/") + kVoicevoxApp, "local/Programs/VOICEVOX/vv-engine/run"},
       "voicevox",
       std::nullopt,
       std::string("@/local/") + kVoicevoxApp,
       {kFound + "@/local/" + kVoicevoxApp}},
      {"APPDATA comes first",
       {{"APPDATA", "@/roaming"}, {"LOCALAPPDATA", "@/local"}},
       {std::string("roaming/") + kVoicevoxApp, std::string("local/") + kVoicevoxApp},
       "voicevox",
       std::nullopt,
       std::string("@/roaming/") + kVoicevoxApp,
       {kFound + "@/roaming/" + kVoicevoxApp}},
      {"AivisSpeech under LOCALAPPDATA only",
       {{"LOCALAPPDATA", "@/local"}, {"ProgramFiles", "@/pf"}},
       {"local/Programs/AivisSpeech/AivisSpeech-Engine/run"},
       "aivis",
       std::nullopt,
       "@/local/Programs/AivisSpeech/AivisSpeech-Engine/run",
       {"info krn_engines::discover: [aivis] エンジンの実行ファイルを自動検出しました: "
        "@/local/Programs/AivisSpeech/AivisSpeech-Engine/run"}},
      {"nothing configured, nothing installed", {}, {}, "aivis", std::nullopt, std::nullopt, {}},
      {"a folder named run is no engine",
       {{"ProgramFiles", "@/pf"}},
       {"pf/AivisSpeech/AivisSpeech-Engine/run/x"},
       "aivis",
       std::nullopt,
       std::nullopt,
       {}},
      {"other engines are not searched",
       {{"APPDATA", "@/roaming"}},
       {std::string("roaming/") + kVoicevoxApp},
       "xtts",
       "@/missing",
       "@/missing",
       {}},
      {"engine names are case-sensitive",
       {{"APPDATA", "@/roaming"}},
       {std::string("roaming/") + kVoicevoxApp},
       "VOICEVOX",
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(Discover, BareNamesOnPath) {
  // For a bare name, each PATH folder is tried with the name and then with each PATHEXT extension.
  // A hit returns the bare name unchanged; a miss logs the warning and moves on to the install
  // folders.
  const Case cases[] = {
      {"found in the second PATH folder", {{"PATH", "@/a:@/b"}}, {"b/run"}, "voicevox", "run", "run", {}},
      {"PATHEXT extensions are tried after the bare name",
       {{"PATH", "@/a"}, {"PATHEXT", ".COM;.EXE"}},
       {"a/run.EXE"},
       "voicevox",
       "run",
       "run",
       {}},
      {"PATHEXT unset: only .EXE", {{"PATH", "@/a"}}, {"a/run.COM"}, "voicevox", "run", "run", {kWarn + "run"}},
      {"PATHEXT unset finds .EXE", {{"PATH", "@/a"}}, {"a/run.EXE"}, "voicevox", "run", "run", {}},
      {"empty PATHEXT pieces are dropped",
       {{"PATH", "@/a"}, {"PATHEXT", ";;.EXE;"}},
       {"a/run.EXE"},
       "voicevox",
       "run",
       "run",
       {}},
      {"PATHEXT pieces are used as written",
       {{"PATH", "@/a"}, {"PATHEXT", ".exe"}},
       {"a/run.EXE"},
       "voicevox",
       "run",
       "run",
       {kWarn + "run"}},
      {"PATHEXT that is not UTF-8 counts as unset",
       {{"PATH", "@/a"}, {"PATHEXT", "\xFF;.COM"}},
       {"a/run.EXE"},
       "voicevox",
       "run",
       "run",
       {}},
      {"PATH unset: the warning, then the install folders",
       {{"ProgramFiles", "@/pf"}},
       {"pf/VOICEVOX/vv-engine/run"},
       "voicevox",
       "run",
       "@/pf/VOICEVOX/vv-engine/run",
       {kWarn + "run", kFound + "@/pf/VOICEVOX/vv-engine/run"}},
      {"a backslash makes it a path",
       {{"PATH", "@/a"}},
       {"a/x\\run"},
       "voicevox",
       "x\\run",
       "x\\run",
       {kWarn + "x\\run"}},
  };
  for (const Case& c : cases) run(c);
}

// An empty element in PATH stands for the working folder, so the test moves into a folder holding
// run and returns to the previous folder at the end.
TEST_F(Discover, EmptyPathElementIsTheWorkingFolder) {
  fs::create_directories(dir_ / "work");
  std::ofstream(dir_ / "work" / "run") << "";
  auto previous = fs::current_path();
  fs::current_path(dir_ / "work");
  auto capture = std::make_shared<Capture>();
  log::set_subscriber(capture);

  ::setenv("PATH", "/nonexistent::/also-nonexistent", 1);
  // The "::" yields an empty element, which finds run in the working folder without any warning.
  EXPECT_EQ(discover_exe_path("voicevox", std::string("run")), "run");
  EXPECT_TRUE(capture->lines.empty());
  ::setenv("PATH", "/nonexistent", 1);
  // With no empty element the working folder is not searched, so the warning is logged and the
  // name is returned as written.
  EXPECT_EQ(discover_exe_path("voicevox", std::string("run")), "run");
  EXPECT_EQ(capture->lines, std::vector<std::string>{kWarn + "run"});
  fs::current_path(previous);
}

}  // namespace
}  // namespace krn::engines
