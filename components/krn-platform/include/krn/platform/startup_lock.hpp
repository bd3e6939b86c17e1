#pragma once

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

namespace krn::platform {

// One attempt at an exclusive lock file: the lock is the open descriptor's
// flock, so it ends on close or when the process dies, and a file left
// behind by an earlier run is no lock.
struct LockAttempt {
  enum class Status { acquired, busy, failed };
  Status status = Status::failed;
  OwnedFd fd;     // acquired: holds the lock
  OsError error;  // failed: the open or the flock
};

// Opens the file `name` in `folder` for writing (created when absent,
// content kept; a symbolic link is refused) and tries flock(LOCK_EX |
// LOCK_NB) on it.
LockAttempt try_exclusive_lock(int folder, const char* name);

}  // namespace krn::platform
