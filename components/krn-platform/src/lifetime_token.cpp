#include "krn/platform/lifetime_token.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace krn::platform {

tl::expected<OwnedFd, int> open_lifetime_token(const std::filesystem::path& path) {
  OwnedFd fd = open_owned(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (!fd) return tl::unexpected(errno);
  return fd;
}

int try_hold_token(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace krn::platform
