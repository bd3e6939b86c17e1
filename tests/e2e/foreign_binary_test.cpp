// A program file that the system refuses to run, in the place of ffprobe,
// ffmpeg or an engine's exe_path: a binary for another processor fails the
// run at once with the OS error, and a shell wrapper without "#!" runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compose_run.hpp"
#include "foreign_program.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Role { ffprobe, ffmpeg, engine };

std::string name_of(Role role) {
  constexpr const char* kNames[] = {"ffprobe", "ffmpeg", "engine"};
  return kNames[static_cast<int>(role)];
}

void PrintTo(Role role, std::ostream* out) { *out << name_of(role); }

class ProgramFile : public ComposeRun, public ::testing::WithParamInterface<Role> {
 protected:
  // compose finds its tools on PATH; the engine is started from exe_path.
  fs::path program() const { return dir_ / "bin" / name_of(GetParam()); }
  // What a wrapper in its place hands on to.
  std::string real_program() const {
    return GetParam() == Role::engine ? KRN_FAKE_ENGINE : found_on_path(name_of(GetParam()));
  }

  // A run that starts program() in its role: compose of a project, or a
  // script for the engine to voice.
  std::unique_ptr<Process> start_run() {
    if (GetParam() != Role::engine) {
      make_project(project_, 1);
      return start_with(program().parent_path());
    }
    auto spec = work_.spec();
    spec.voicevox = engine_.table;
    spec.voicevox.exe_path = program().string();
    work_.write_config(spec);
    work_.script("hello.txt", voicevox_script(1));
    return work_.start({"-v", "scripts/hello.txt"});
  }

  // How the run names the start that failed.
  std::string start_failure() const {
    const std::string cause = "Exec format error (os error 8)";
    switch (GetParam()) {
      case Role::ffprobe:
        return fmt::format("Error: ffprobe の実行に失敗しました: {}\n\nCaused by:\n    {}\n",
                           (project_ / "full_dialogue.wav").string(), cause);
      case Role::ffmpeg:
        return "Error: ffmpeg の起動に失敗しました\n\nCaused by:\n    " + cause + "\n";
      case Role::engine:
        break;
    }
    return "voicevox: プロセスの起動に失敗しました: " + cause + "\n";
  }

  Workspace work_;
  LaunchedEngine engine_{work_.path()};
};

TEST_P(ProgramFile, ForAnotherProcessorFailsTheRunAtOnce) {
  test::write_foreign_program(program());
  if (auto handler = test::binfmt_handler_for(program()))
    GTEST_SKIP() << "binfmt_misc handler " << *handler << " runs programs built for other processors";
  auto run = start_run();
  // Well within the engine's start-up time of 20 seconds.
  EXPECT_EQ(run->wait(10s), 1) << run->err();
  EXPECT_THAT(run->err(), HasSubstr(start_failure()));
}

TEST_P(ProgramFile, ShellWrapperWithoutInterpreterLineRuns) {
  fs::create_directories(program().parent_path());
  write_file(program(), fmt::format("exec '{}' \"$@\"\n", real_program()));
  fs::permissions(program(), fs::perms::owner_all);
  auto run = start_run();
  EXPECT_EQ(run->wait(120s), 0) << run->err();
}

INSTANTIATE_TEST_SUITE_P(Roles, ProgramFile, ::testing::Values(Role::ffprobe, Role::ffmpeg, Role::engine),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace krn::e2e
