// Outputs that cannot be written: each project's error names the refused file
// or folder above the system's text, and the batch goes on.
#include <sys/stat.h>

#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDenied = ": Permission denied (os error 13)";

// Root writes into any folder; a run without the capability that overrides
// file modes meets a read-only folder as everyone else does.
std::vector<std::string> without_mode_override() {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
}

// Whether a process started under `launcher` is refused writing into `folder`.
bool refused_under(const std::vector<std::string>& launcher, const fs::path& folder) {
  std::vector<std::string> args = launcher;
  args.insert(args.end(), {"/usr/bin/test", "-w", folder.string()});
  Process probe(args, {}, folder.parent_path(), "/dev/null", "/dev/null");
  return probe.wait(30s) == 1;
}

TEST(OutputErrors, ReadOnlyOutputsAreNamedInTheProjectsError) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;

  struct Case {
    const char* script;
    const char* read_only;  // inside the project folder
    std::function<void(const fs::path& project)> before;
    const char* refused;  // the path named in the error, inside the project folder
    const char* message;
  };
  const Case cases[] = {
      {"lock", ".", nullptr, ".krn_generation.lock", "ロックファイルを作成できません: "},
      // A stale lock is taken over in place: the run gets as far as the mix.
      {"mix", ".", [](const fs::path& p) { write_file(p / ".krn_generation.lock", ""); }, "full_dialogue.wav",
       "ファイルを書き込めません: "},
      {"subtitles", "timeline", nullptr, "timeline/subtitles.srt", "ファイルを書き込めません: "},
      {"voices", ".", [](const fs::path& p) { fs::remove_all(p / "audio"); }, "audio", "フォルダを作成できません: "},
  };
  std::vector<std::string> scripts;
  for (const Case& c : cases) scripts.push_back(work.script(std::string(c.script) + ".txt", voicevox_script(1)));
  auto earlier = work.run(scripts, "earlier");
  ASSERT_EQ(earlier.status, 0) << earlier.err;

  std::vector<fs::path> locked;
  struct Restore {
    std::vector<fs::path>& folders;
    ~Restore() {
      for (const auto& folder : folders) fs::permissions(folder, fs::perms::owner_all);
    }
  } restore{locked};
  for (const Case& c : cases) {
    const fs::path project = work / "scripts" / c.script;
    if (c.before) c.before(project);
    locked.push_back(project / c.read_only);
    fs::permissions(locked.back(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto launcher = without_mode_override();
  if (!refused_under(launcher, locked.front())) GTEST_SKIP() << "no way to run without overriding file modes";
  work.run_under(launcher);

  auto run = work.run(scripts, "refused");
  EXPECT_EQ(run.status, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path refused = work / "scripts" / c.script / c.refused;
    EXPECT_NE(run.err.find(c.message + refused.string() + kDenied), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 0 / 失敗 4 (合計 4) ==="), std::string::npos) << run.err;
}

}  // namespace
}  // namespace krn::e2e
