#include "krn/platform/lifetime_token.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "same_file.hpp"

namespace krn::platform {

tl::expected<OwnedFd, OsError> hold_lifetime_token(int folder, const char* name) {
  // A few rounds, for a name that keeps changing under us; then the caller
  // waits as for a busy token.
  for (int round = 0; round < 8; ++round) {
    // Read-only is enough for flock.
    OwnedFd fd = open_owned_at(folder, name, O_RDONLY | O_NOFOLLOW);
    if (!fd && errno == ENOENT) {
      fd = open_owned_at(folder, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!fd && errno == EEXIST) continue;
    }
    if (!fd) return tl::unexpected(OsError{errno, "open"});
    int rc;
    do rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return tl::unexpected(OsError{errno, "flock"});
    // The keeper watches what is at the name, not a file taken away from it.
    if (names_same_file(fd.get(), folder, name)) return fd;
  }
  return tl::unexpected(OsError{EWOULDBLOCK, "flock"});
}

}  // namespace krn::platform
