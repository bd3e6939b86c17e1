#include "krn/platform/lifetime_token.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace krn::platform {

tl::expected<OwnedFd, int> open_lifetime_token(const std::filesystem::path& path) {
  // Read-only is enough for flock, and lets instances of other users share
  // a token that the first one created. O_CREAT only when it is missing:
  // protected_regular refuses O_CREAT on another user's file in /tmp.
  for (;;) {
    OwnedFd fd = open_owned(path.c_str(), O_RDONLY);
    if (fd) return fd;
    if (errno != ENOENT) return tl::unexpected(errno);
    fd = open_owned(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0666);
    if (fd) return fd;
    if (errno != EEXIST) return tl::unexpected(errno);
  }
}

int try_hold_token(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace krn::platform
