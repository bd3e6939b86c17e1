/*
 * Replaces write, fork and flock through the system_calls hooks to drive error paths that real
 * calls rarely reach. Write steps come from the script deque, which scripted_write consumes one
 * entry per call. The cases cover write_all retries, write_file_atomically on a full device,
 * launch_kept and spawn_child when fork fails, and try_lock_file without file locks. TearDown
 * clears every hook and the script, so each test starts with the real calls.
 */
#include "krn/platform/system_calls.hpp"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krn/platform/atomic_file.hpp"
#include "krn/platform/child_process.hpp"
#include "krn/platform/launch.hpp"
#include "krn/platform/lifetime_token.hpp"
#include "krn/platform/output_lock.hpp"
#include "krn/platform/write_all.hpp"

namespace krn::platform {
namespace {

namespace fs = std::filesystem;

// What the next write calls do before the system's write takes over:
// a positive count writes at most that many bytes, a negative one fails
// with that errno, zero takes nothing.
std::deque<int> script;

// With script {1, 2, 3} and "0123456789", the calls write "0", "12" and "345", then the empty
// script lets the real write take "6789".
long scripted_write(int fd, const void* data, std::size_t size) {
  if (script.empty()) return ::write(fd, data, size);
  int step = script.front();
  script.pop_front();
  if (step < 0) {
    errno = -step;
    return -1;
  }
  // A zero step returns 0 without calling the real write.
  return step == 0 ? 0 : ::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(step)));
}

// Fails at once with EAGAIN and never forks, so the caller must take its error path.
int failing_fork() {
  errno = EAGAIN;
  return -1;
}

// flock as on a file system that cannot lock: every call fails with this errno.
int no_locks_errno = 0;
// The errno comes from no_locks_errno, set by the test before each attempt.
int unavailable_flock(int, int) {
  errno = no_locks_errno;
  return -1;
}

class SystemCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that share the temp folder apart.
    dir = fs::temp_directory_path() / ("krn_system_calls_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same pid and test name left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Installed for every test; with an empty script it just passes through to the real write.
    system_calls::set_write_for_tests(scripted_write);
  }
  void TearDown() override {
    system_calls::set_write_for_tests(nullptr);
    system_calls::set_fork_for_tests(nullptr);
    system_calls::set_flock_for_tests(nullptr);
    script.clear();
    fs::remove_all(dir);
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

TEST_F(SystemCalls, WriteAllRetriesShortAndInterruptedWritesAndStopsOnFailure) {
  struct Case {
    const char* name;
    std::deque<int> steps;
    int error;  // -1: success
    const char* written;
  };
  // "interrupted" traced: the first EINTR writes nothing, 4 writes "0123", two more EINTR are
  // retried, then the real write takes "456789". A write that takes nothing ends with error code
  // 0.
  const Case cases[] = {
      {"short writes", {1, 2, 3}, -1, "0123456789"},
      {"interrupted", {-EINTR, 4, -EINTR, -EINTR}, -1, "0123456789"},
      {"full device", {3, -ENOSPC}, ENOSPC, "012"},
      // Retrying a write that takes nothing would spin for ever.
      {"takes nothing", {2, 0}, 0, "01"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "out";
    OwnedFd fd = open_owned(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd) << c.name;
    script = c.steps;
    auto written = write_all(fd.get(), std::string_view("0123456789"));
    if (c.error < 0) {
      EXPECT_TRUE(written) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error(), (OsError{c.error, "write"})) << c.name;
    }
    EXPECT_EQ(read(path), c.written) << c.name;
    // Every step was consumed, so write_all made exactly the calls the case expects.
    EXPECT_TRUE(script.empty()) << c.name;
  }
}

TEST_F(SystemCalls, AtomicFileReportsAFullDeviceForAWriteThatTakesNothing) {
  // A write that takes nothing and a real ENOSPC both report ENOSPC, and the empty folder shows no
  // temporary or final file stayed.
  for (int step : {0, -ENOSPC}) {
    const fs::path path = dir / "voice.wav";
    script = {step};
    auto written = write_file_atomically(path, std::string_view("data"));
    ASSERT_FALSE(written) << step;
    EXPECT_EQ(written.error().code, ENOSPC) << step;
    EXPECT_TRUE(fs::is_empty(dir)) << step;
  }
}

TEST_F(SystemCalls, FailedForkStartsNothingAndNamesTheKeeper) {
  OwnedFd folder = open_owned(dir.c_str(), O_RDONLY | O_DIRECTORY);
  auto held = hold_lifetime_token(folder.get(), "engine.token");
  ASSERT_TRUE(held);
  system_calls::set_fork_for_tests(failing_fork);
  auto kept = launch_kept({"/bin/true", {}}, {folder.get(), "engine.token", held->get(), dir.c_str()},
                          std::chrono::milliseconds(100));
  ASSERT_FALSE(kept);
  // The fork failure is reported at the keeper stage with its errno.
  EXPECT_EQ(kept.error().stage, LaunchError::Stage::keeper);
  EXPECT_EQ(kept.error().error, EAGAIN);
}

TEST_F(SystemCalls, FailedForkOfAChildProgramIsTheForkError) {
  system_calls::set_fork_for_tests(failing_fork);
  // The descriptor count before and after shows the stdout pipe is closed again when fork fails.
  const std::size_t before = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  auto child = spawn_child({"true"}, {.capture_stdout = true, .die_with_parent = true});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), (OsError{EAGAIN, "fork"}));
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), before);
}

// A lock file made for an attempt that cannot lock is removed again; a stale
// one that was there before stays.
TEST_F(SystemCalls, LockFileWithoutFileLocksIsAnErrorAndLeavesNoNewFile) {
  system_calls::set_flock_for_tests(unavailable_flock);
  for (int code : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(code);
    no_locks_errno = code;
    const fs::path path = dir / ".krn_generation.lock";
    auto made = try_lock_file(path);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), (OsError{code, "flock"}));
    // The file this attempt created is removed again, leaving the folder empty.
    EXPECT_TRUE(fs::is_empty(dir));

    // A file made beforehand plays a stale lock, which must survive the failed attempt.
    std::ofstream(path).close();
    auto stale = try_lock_file(path);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), (OsError{code, "flock"}));
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
  }
  // A lock held elsewhere is still only "held".
  no_locks_errno = EWOULDBLOCK;
  auto held = try_lock_file(dir / "held.lock");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

}  // namespace
}  // namespace krn::platform
