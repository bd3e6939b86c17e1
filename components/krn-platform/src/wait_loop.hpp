#pragma once

#include <cerrno>

#include <sys/wait.h>

// Async-signal-safe, for the keeper as well.
namespace krn::platform {

// waitpid, retried while a signal interrupts it.
inline pid_t wait_retrying(pid_t pid, int* status, int options) {
  pid_t rc;
  do rc = ::waitpid(pid, status, options);
  while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace krn::platform
