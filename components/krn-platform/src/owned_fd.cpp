#include "krn/platform/owned_fd.hpp"

#include <unistd.h>

namespace krn::platform {

void OwnedFd::reset() {
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace krn::platform
