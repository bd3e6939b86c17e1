/*
 * Tests the child-process helpers: spawn_child starts an argument vector with options,
 * drain_stdout and close_stdout collect captured output, and wait_child or try_wait_child report
 * either an exit code or a signal. Lookup of bare names on PATH is compared case by case with
 * execvp run in a plain forked child. die_with_parent is checked through an intermediate forked
 * process that is killed. Passing one descriptor is checked with a close-on-exec pipe. A burst of
 * spawns from many threads is checked by counting /proc/self/fd before and after.
 */
#include "krn/platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "path_setting.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace krn::platform {
namespace {

// Reads the captured output to its end, then waits.
std::string output_of(Child& child) {
  std::string out;
  for (;;) {
    auto more = drain_stdout(child, out);
    // Stops on a failed read as well as at end of output, so a read error yields whatever was
    // gathered so far.
    if (!more || !*more) break;
  }
  close_stdout(child);
  return out;
}

TEST(ChildProcess, RunsAnArgumentVectorAndReportsHowItEnded) {
  // The argument reaches the child as it is: no shell reads it.
  auto echo = spawn_child({"printf", "%s", "a b;$HOME"}, {.null_stdin = true, .capture_stdout = true});
  ASSERT_TRUE(echo);
  EXPECT_EQ(output_of(*echo), "a b;$HOME");
  auto ended = wait_child(*echo);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());

  auto failing = spawn_child({"sh", "-c", "exit 3"}, {.quiet = true});
  ASSERT_TRUE(failing);
  auto failed = wait_child(*failing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 3);

  auto sleeper = spawn_child({"sleep", "30"}, {.quiet = true});
  ASSERT_TRUE(sleeper);
  // The inner optional is empty while the child still runs, so a 30-second sleep is certain to
  // show as running here.
  auto running = try_wait_child(*sleeper);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(signal_child(sleeper->pid, SIGTERM));
  auto killed = wait_child(*sleeper);
  ASSERT_TRUE(killed);
  // A child ended by a signal has no exit code, only the signal number.
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  auto missing = spawn_child({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing);
  // A failed exec is reported to the parent as errno together with the call that failed.
  EXPECT_EQ(missing.error(), (OsError{ENOENT, "execve"}));
  // An empty argument vector is refused with EINVAL rather than started.
  auto empty = spawn_child({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, EINVAL);
}

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// How execvp starts the name in a forked child: 0 and the program's exit
// code, or its error.
std::pair<int, int> spawned_by_libc(const std::string& name) {
  int report[2];
  // The pipe is close-on-exec, so a successful execvp closes the child's write end and the parent
  // reads end-of-file; only a failed exec writes errno into it.
  if (::pipe2(report, O_CLOEXEC) != 0) return {errno, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // argv[0] is the name as given, the same as spawned_here passes.
    char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
    ::execvp(name.c_str(), argv);
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  bool failed = ::read(report[0], &error, sizeof error) == sizeof error;
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Matches spawned_here's shape: {errno, 0} when the program never started, {0, exit status} when
  // it ran, e.g. {0, 7} for runs/prog.
  if (failed) return {error, 0};
  return {0, WEXITSTATUS(status)};
}

std::pair<int, int> spawned_here(const std::string& name) {
  auto child = spawn_child({name}, {.quiet = true});
  if (!child) return {child.error().code, 0};
  auto exit = wait_child(*child);
  // The second value is -1 when waiting fails or a signal ended the child, so such a case never
  // equals an execvp result of {0, n}.
  return {0, exit && exit->code ? *exit->code : -1};
}

TEST(ChildProcess, FindsTheProgramOnPathAsExecvpDoes) {
  test::TempDir dir;
  const auto run = fs::perms::owner_all;
  const auto read_only = fs::perms::owner_read;
  write_program(dir / "denied" / "prog", "#!/bin/sh\nexit 1\n", read_only);
  write_program(dir / "runs" / "prog", "#!/bin/sh\nexit 7\n", run);
  write_program(dir / "other" / "prog", "#!/bin/sh\nexit 8\n", run);
  // A PATH element that is a regular file rather than a folder.
  write_program(dir / "a-file", "", read_only);
  // A folder named prog must be skipped like a missing program.
  fs::create_directories(dir / "folder" / "prog");
  write_program(dir / "no-script" / "prog", "\x7f" "ELF garbage", run);
  write_program(dir / "no-hashbang" / "prog", "exit 9\n", run);
  write_program(dir / "no-hashbang-denied" / "prog", "exit 9\n", read_only);
  // A NUL before the first newline makes a binary, as shells tell them.
  write_program(dir / "nul-first" / "prog", std::string("exit 9\0\n", 8), run);
  write_program(dir / "nul-later" / "prog", std::string("exit 9\n\0", 8), run);
  // Programs for other systems that a user may copy in: Windows, macOS (arm64).
  write_program(dir / "windows" / "prog", std::string("MZ\x90\0\x03\0\0\0", 8), run);
  write_program(dir / "macos" / "prog", std::string("\xcf\xfa\xed\xfe\x0c\0\0\x01", 8), run);
  const fs::path d = dir.path();
  struct Case {
    std::string path;
    std::string name;
    // Stated where execvp differs: it hands a binary to /bin/sh too, which
    // then reads machine code.
    std::optional<std::pair<int, int>> expected = std::nullopt;
  };
  // spawn_child gives ENOEXEC for these files, where execvp would run them through the shell.
  const std::pair binary_refused{ENOEXEC, 0};
  const Case cases[] = {
      {(d / "missing").string() + ":" + (d / "runs").string(), "prog"},
      {(d / "denied").string() + ":" + (d / "runs").string() + ":" + (d / "other").string(), "prog"},
      {(d / "denied").string(), "prog"},
      {(d / "denied").string() + ":" + (d / "missing").string(), "prog"},
      {(d / "a-file").string() + ":" + (d / "runs").string(), "prog"},
      {(d / "folder").string() + ":" + (d / "runs").string(), "prog"},
      {(d / "folder").string(), "prog"},
      {(d / "no-script").string() + ":" + (d / "runs").string(), "prog", binary_refused},
      {(d / "nul-first").string() + ":" + (d / "runs").string(), "prog", binary_refused},
      {(d / "nul-later").string() + ":" + (d / "runs").string(), "prog"},
      {(d / "windows").string() + ":" + (d / "runs").string(), "prog", binary_refused},
      {(d / "macos").string() + ":" + (d / "runs").string(), "prog", binary_refused},
      {(d / "no-hashbang").string() + ":" + (d / "runs").string(), "prog"},
      {(d / "no-hashbang-denied").string() + ":" + (d / "no-hashbang").string(), "prog"},
      {(d / "runs").string(), (d / "no-hashbang" / "prog").string()},
      {(d / "missing").string(), "prog"},
      {"", "prog"},
      {(d / "runs").string(), (d / "runs" / "prog").string()},
      {(d / "runs").string(), (d / "denied" / "prog").string()},
      {(d / "runs").string(), (d / "nothing" / "prog").string()},
      {(d / "runs").string(), ""},
  };
  for (const auto& c : cases) {
    // c.path stays in place as PATH while both starts run, so spawn_child and execvp search the
    // same folders.
    test::PathSetting path(c.path);
    EXPECT_EQ(spawned_here(c.name), c.expected ? *c.expected : spawned_by_libc(c.name))
        << "PATH=" << c.path << " " << c.name;
  }
  // With an empty element the working folder is searched.
  const fs::path cwd = fs::current_path();
  // The leading empty element in ":other" means the working folder, so runs/prog (exit 7) is found
  // before other/prog (exit 8).
  fs::current_path(d / "runs");
  {
    test::PathSetting path(":" + (d / "other").string());
    EXPECT_EQ(spawned_here("prog"), (std::pair{0, 7}));
  }
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(cwd);
}

// A stand-in for the command that lives as long as the test lets it: it
// starts `sleep` and reports its pid.
std::optional<pid_t> sleeper_of(test::ForkedChild& parent) {
  std::string reported = parent.result();
  // The forked parent returns either the pid as text or "error N"; any result starting with '<' or
  // 'e' yields no pid.
  if (reported.empty() || reported.front() == '<' || reported.front() == 'e') return std::nullopt;
  return static_cast<pid_t>(std::stol(reported));
}

TEST(ChildProcess, ChildThatDiesWithItsParentGoesWhenTheParentIsKilled) {
  // Both settings run, so the test shows that the option alone makes the difference.
  for (bool die_with_parent : {true, false}) {
    test::ForkedChild parent([&] {
      auto child = spawn_child({"sleep", "600"}, {.quiet = true, .die_with_parent = die_with_parent});
      return child ? std::to_string(child->pid) : "error " + std::to_string(child.error().code);
    });
    ASSERT_TRUE(parent.started());
    auto sleeper = sleeper_of(parent);
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(test::process_alive(*sleeper));
    parent.kill();
    if (die_with_parent) {
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*sleeper); }, std::chrono::seconds(5)));
    } else {
      // The signal is what ends it: without it the child lives on.
      EXPECT_TRUE(test::process_alive(*sleeper));
    }
    // Ends a 600-second sleep that survived, in either case.
    if (test::process_alive(*sleeper)) ::kill(*sleeper, SIGKILL);
  }
}

TEST(ChildProcess, InheritedDescriptorReachesThatChildAlone) {
  int fds[2];
  // Close-on-exec means a child can get write_end only through inherit_fd.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  // The shell writes to the descriptor by number, so the command fails if that number is not open
  // in it.
  const std::string write_to_it = "echo here >&" + std::to_string(write_end.get());
  for (bool close_others : {false, true}) {
    auto given = spawn_child({"sh", "-c", write_to_it}, {.quiet = true, .close_others = close_others,
                                                         .inherit_fd = write_end.get()});
    ASSERT_TRUE(given);
    auto ended = wait_child(*given);
    ASSERT_TRUE(ended && ended->success()) << close_others;
    char got[5] = {};
    // Each child's five bytes are read before the next child runs, so each loop pass sees only its
    // own "here\n".
    ASSERT_EQ(::read(read_end.get(), got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "here\n");
  }
  auto other = spawn_child({"sh", "-c", write_to_it}, {.quiet = true});
  ASSERT_TRUE(other);
  auto ended = wait_child(*other);
  ASSERT_TRUE(ended);
  // The redirect to an unopened descriptor makes sh exit non-zero.
  EXPECT_FALSE(ended->success()) << "a child that was not given it has it";
  // And it stays close-on-exec here.
  EXPECT_EQ(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own open descriptor is counted too, and it is counted in both calls, so the
  // before and after counts still compare.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many threads starting children at once: each gets its own output and its
// own exit, and no descriptor is left open.
TEST(ChildProcess, ManyThreadsStartingChildrenAtOnce) {
  constexpr int kThreads = 8;
  // 8 threads times 40 children gives 320 spawns that overlap.
  constexpr int kEach = 40;
  const std::size_t before = open_descriptors();
  // One string per thread, so no thread writes to another's slot.
  std::vector<std::string> failures(kThreads);
  {
    // jthreads join when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int k = 0; k < kEach; ++k) {
          const std::string text = std::to_string(t) + "-" + std::to_string(k);
          // text becomes $0 and k % 5 becomes $1; thread 3, k 7 prints "3-7" and exits 2.
          auto child = spawn_child({"sh", "-c", "printf %s \"$0\"; exit $1", text,
                                    std::to_string(k % 5)},
                                   {.null_stdin = true, .capture_stdout = true, .die_with_parent = true});
          if (!child) {
            failures[t] += "spawn failed; ";
            continue;
          }
          std::string out;
          for (;;) {
            auto more = drain_stdout(*child, out);
            if (!more || !*more) break;
            // Waits a little between reads rather than spinning while the child has not written
            // yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          close_stdout(*child);
          auto exit = wait_child(*child);
          if (out != text) failures[t] += "output " + out + " for " + text + "; ";
          if (!exit || exit->code != k % 5) failures[t] += "exit of " + text + "; ";
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
  // An equal count means every descriptor that spawn_child and the drains opened was closed again.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace krn::platform
