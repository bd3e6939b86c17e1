// The compose command as the built program runs it: its result reaches the
// user as one console line and the exit status, and no logging is set up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "krn/platform/child_process.hpp"

namespace krn::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs ffmpeg or ffprobe to the end; its standard output when it succeeded.
std::optional<std::string> run_tool(const std::vector<std::string>& args) {
  auto child = platform::spawn_child(args, {.quiet = true, .capture_stdout = true});
  if (!child) return std::nullopt;
  auto exit = platform::wait_child(*child);
  std::string out;
  // The output is one short line, well within the pipe's buffer.
  auto drained = platform::drain_stdout(*child, out);
  platform::close_stdout(*child);
  if (!exit || !exit->success() || !drained) return std::nullopt;
  return out;
}

struct TerminalRun {
  std::string status;  // "exit N", "signal N" or "timeout"
  std::string text;    // what reached the terminal
};

// Runs kestrune with the arguments on a new pseudo-terminal, as a shell's
// job: in a process group of its own, which is the terminal's foreground
// group only when asked. The session's leader waits for the job and ends
// its whole group when it takes longer than the limit.
TerminalRun run_on_terminal(const std::vector<std::string>& args, bool foreground) {
  TerminalRun run;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const std::string slave = ::ptsname(master);
  std::vector<std::string> argv_text{KRN_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    // The first terminal a session leader opens becomes its controlling one.
    int tty = ::open(slave.c_str(), O_RDWR);
    pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      if (foreground) {
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(tty, ::getpgrp());
        ::signal(SIGTTOU, SIG_DFL);
      }
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::execv(KRN_EXE, argv.data());
      ::_exit(127);
    }
    ::setpgid(job, job);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(job, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-job, SIGKILL);
        ::waitpid(job, &status, 0);
        ::_exit(124);
      }
      ::poll(nullptr, 0, 20);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // Read while it runs: a full terminal buffer would block the job's writes.
  int status = 0;
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) {
      char chunk[4096];
      ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got > 0) run.text.append(chunk, static_cast<size_t>(got));
    }
    if (::waitpid(leader, &status, WNOHANG) == leader) break;
  }
  ::close(master);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.status = code == 124  ? "timeout"
               : code > 128 ? "signal " + std::to_string(code - 128)
                            : "exit " + std::to_string(code);
  return run;
}

class ComposeCommand : public ::testing::Test {
 protected:
  // A generated project of one picture: its mix, subtitles without markers, the scene map.
  void make_project(const fs::path& project, const std::string& suffix, double seconds) {
    fs::create_directories(project / "timeline");
    ASSERT_TRUE(run_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds),
                          "-ac", "2", (project / ("full_dialogue" + suffix + ".wav")).string()}));
    ASSERT_TRUE(run_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
                          (project / "bg.png").string()}));
    test::write_file(project / "timeline" / ("subtitles" + suffix + ".srt"), "");
    test::write_file(project / "scene_map.json", R"({"default_image": "bg.png"})");
  }

  test::RunResult compose(std::vector<std::string> args) {
    args.insert(args.begin(), "compose");
    return test::run_kestrune(args, {{"LOCALAPPDATA", (dir_ / "state").string()}});
  }

  test::TempDir dir_;
};

TEST_F(ComposeCommand, MissingProjectFolderIsAnErrorAndTouchesNoLog) {
  const fs::path project = dir_ / "missing";
  auto result = compose({project.string(), "--generation", "3"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: " + project.string() + " に full_dialogue_3.wav / full_dialogue_3.mp3 が見つかりません\n");
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(ComposeCommand, ErrorWithACauseShowsTheChain) {
  const fs::path project = dir_ / "project";
  // The audio is only looked for before the subtitles are read.
  fs::create_directories(project);
  test::write_file(project / "full_dialogue.mp3", "");
  auto result = compose({project.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: 字幕を読めません: " + (project / "timeline" / "subtitles.srt").string() +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(ComposeCommand, RendersTheNumberedSetAndReportsFfmpegFailures) {
  const fs::path project = dir_ / "project";
  make_project(project, "_1", 0.5);

  auto no_folder = compose({project.string(), "--generation", "1", "-o", (dir_ / "nowhere" / "o.mp4").string()});
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_EQ(no_folder.out, "");
  EXPECT_THAT(no_folder.err, HasSubstr("Error: ffmpeg が失敗しました (exit=code 1)\n"));

  const fs::path output = project / "output_1.mp4";
  for (bool again : {false, true}) {
    auto rendered = compose({project.string(), "--generation", "1"});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_EQ(rendered.out, "動画を生成しました: " + output.string() + "\n");
    EXPECT_EQ(rendered.err.find("警告: 既存の出力ファイルを上書きします: " + output.string() + "\n") == 0, again)
        << rendered.err;
  }
  auto length =
      run_tool({"ffprobe", "-v", "quiet", "-show_entries", "format=duration", "-of", "csv=p=0", output.string()});
  ASSERT_TRUE(length);
  EXPECT_NEAR(std::stod(*length), 0.5, 0.1);
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(ComposeCommand, ShellLoopOverFoldersRendersEveryOne) {
  std::string list;
  std::vector<fs::path> projects;
  for (const char* name : {"a", "b", "c"}) {
    const fs::path project = dir_ / name;
    make_project(project, "", 0.2);
    list += project.string() + "\n";
    projects.push_back(project);
  }
  const fs::path list_path = dir_ / "list";
  test::write_file(list_path, list);

  // The shell is the harness: each kestrune shares the loop's input.
  auto loop =
      platform::spawn_child({"/bin/sh", "-c", "while read d; do \"$0\" compose \"$d\" >/dev/null; done < \"$1\"",
                             KRN_EXE, list_path.string()},
                            {.quiet = true});
  ASSERT_TRUE(loop) << loop.error().code;
  auto exit = platform::wait_child(*loop);
  ASSERT_TRUE(exit && exit->success());
  for (const auto& project : projects) EXPECT_TRUE(fs::exists(project / "output.mp4")) << project;
}

TEST_F(ComposeCommand, JobOnATerminalRendersInTheBackgroundToo) {
  // In the background, ffmpeg given the terminal is stopped when it sets the terminal up.
  for (bool foreground : {false, true}) {
    const fs::path project = dir_ / (foreground ? "foreground" : "background");
    make_project(project, "", 0.3);
    auto run = run_on_terminal({"compose", project.string()}, foreground);
    EXPECT_EQ(run.status, "exit 0") << (foreground ? "foreground" : "background") << "\n" << run.text;
    EXPECT_THAT(run.text, HasSubstr("動画を生成しました: " + (project / "output.mp4").string()));
  }
}

}  // namespace
}  // namespace krn::app
