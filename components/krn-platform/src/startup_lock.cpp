/*
 * Opens or creates the named file in the folder and tries a non-blocking exclusive flock, retrying
 * after EINTR. There are three outcomes: acquired with the descriptor kept, busy when another open
 * file holds the lock, or an error naming the failed call.
 */
#include "krn/platform/startup_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace krn::platform {

LockAttempt try_exclusive_lock(int folder, const char* name) {
  LockAttempt attempt;
  // No O_EXCL, so a file left by an earlier run is reused.
  OwnedFd fd = open_owned_at(folder, name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    attempt.error = {errno, "open"};
    return attempt;
  }
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    attempt.status = LockAttempt::Status::acquired;
    attempt.fd = std::move(fd);
  } else if (errno == EWOULDBLOCK) {
    attempt.status = LockAttempt::Status::busy;
  } else {
    attempt.error = {errno, "flock"};
  }
  return attempt;
}

}  // namespace krn::platform
