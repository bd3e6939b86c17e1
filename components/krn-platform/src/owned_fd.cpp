/*
 * Opens files as owned descriptors. Every open adds close-on-exec and O_NOCTTY and is moved above
 * 0 to 2, so that a later redirect of the standard streams cannot hit one of them.
 */
#include "krn/platform/owned_fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace krn::platform {

void OwnedFd::reset() {
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OwnedFd open_owned(const char* path, int flags, unsigned int mode) {
  return open_owned_at(AT_FDCWD, path, flags, mode);
}

OwnedFd open_append(const char* path) { return open_owned(path, O_WRONLY | O_CREAT | O_APPEND, 0644); }

OwnedFd open_owned_at(int folder, const char* name, int flags, unsigned int mode) {
  return above_stdio(OwnedFd(::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, mode)));
}

OwnedFd above_stdio(OwnedFd fd) {
  if (!fd || fd.get() > 2) return fd;
  // The lowest free number from 3 up: fd 1 becomes 3 when 3 is free.
  OwnedFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  // errno is saved across closing the original, so a caller sees fcntl's failure.
  int error = errno;
  fd.reset();
  errno = error;
  return moved;
}

}  // namespace krn::platform
