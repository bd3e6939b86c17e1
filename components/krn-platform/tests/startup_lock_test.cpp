/*
 * Checks that try_exclusive_lock on a name in a folder descriptor is held by its open descriptor.
 * A forked process sees the lock as busy while it is held and can take it once the descriptor
 * closes. An existing file keeps its contents, and a folder at the name fails with EISDIR.
 */
#include "krn/platform/startup_lock.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::platform {
namespace {

using Status = LockAttempt::Status;

// Tries the lock in a second process; its status comes back as exit code.
Status status_in_other_process(int folder, const char* name) {
  pid_t pid = ::fork();
  // The status travels as the exit code, so only its low eight bits come back through WEXITSTATUS.
  if (pid == 0) ::_exit(static_cast<int>(try_exclusive_lock(folder, name).status));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<Status>(WEXITSTATUS(status));
}

TEST(StartupLock, HeldByTheOpenDescriptorAcrossProcesses) {
  const test::TempDir temp("krn_lock");
  const std::filesystem::path& dir = temp.path();
  auto path = dir / "engine.lock";
  // A file left before the lock is taken over, not refused, and its text must survive.
  std::ofstream(path) << "left by an earlier run";

  OwnedFd folder = open_owned(dir.c_str(), O_RDONLY | O_DIRECTORY);
  LockAttempt held = try_exclusive_lock(folder.get(), "engine.lock");
  ASSERT_EQ(held.status, Status::acquired);
  EXPECT_EQ(status_in_other_process(folder.get(), "engine.lock"), Status::busy);
  // Closing the descriptor is enough to release the lock; no unlock call is made.
  held.fd.reset();
  EXPECT_EQ(status_in_other_process(folder.get(), "engine.lock"), Status::acquired);

  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "left by an earlier run");

  std::filesystem::create_directory(dir / "a_folder");
  LockAttempt on_folder = try_exclusive_lock(folder.get(), "a_folder");
  EXPECT_EQ(on_folder.status, Status::failed);
  EXPECT_EQ(on_folder.error, (OsError{EISDIR, "open"}));
}

}  // namespace
}  // namespace krn::platform
