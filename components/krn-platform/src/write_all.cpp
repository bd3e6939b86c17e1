/*
 * Writes a whole buffer through the sys::write test seam, continuing after short writes and EINTR.
 * Any other error fails with its errno.
 */
#include "krn/platform/write_all.hpp"

#include <cerrno>

#include "system_calls.hpp"

namespace krn::platform {

tl::expected<void, OsError> write_all(int fd, const void* data, std::size_t size) noexcept {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = sys::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(OsError{errno, "write"});
    // A write that returns 0 would loop forever; it fails with code 0 instead.
    if (n == 0) return tl::unexpected(OsError{0, "write"});
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, OsError> write_all_to_file(int fd, const void* data, std::size_t size) noexcept {
  auto written = write_all(fd, data, size);
  // For a regular file, no progress means the device is full, so code 0 becomes ENOSPC.
  if (!written && written.error().code == 0) return tl::unexpected(OsError{ENOSPC, "write"});
  return written;
}

}  // namespace krn::platform
