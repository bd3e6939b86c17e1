#include "krn/platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace krn::platform {
namespace {

// Reads the captured output to its end, then waits.
std::string output_of(Child& child) {
  std::string out;
  for (;;) {
    auto more = drain_stdout(child, out);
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
  auto running = try_wait_child(*sleeper);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(signal_child(sleeper->pid, SIGTERM));
  auto killed = wait_child(*sleeper);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  auto missing = spawn_child({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (OsError{ENOENT, "posix_spawnp"}));
  auto empty = spawn_child({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, EINVAL);
}

}  // namespace
}  // namespace krn::platform
