/*
 * Makes an anonymous in-memory file that is close-on-exec and numbered above the standard streams,
 * then fills it with the text. A write that makes no progress fails as ENOSPC.
 */
#include "krn/platform/memory_file.hpp"

#include <cerrno>

#include <sys/mman.h>

#include "krn/platform/write_all.hpp"

namespace krn::platform {

tl::expected<MemoryFile, OsError> MemoryFile::create(const char* name, std::string_view text) {
  int raw = ::memfd_create(name, MFD_CLOEXEC);
  if (raw < 0) return tl::unexpected(OsError{errno, "memfd_create"});
  OwnedFd fd = above_stdio(OwnedFd(raw));
  if (!fd) return tl::unexpected(OsError{errno, "fcntl"});
  auto written = write_all_to_file(fd.get(), text.data(), text.size());
  if (!written) return tl::unexpected(written.error());
  return MemoryFile(std::move(fd));
}

// The path names this process's descriptor number, so it works only while the object holds the
// descriptor.
std::string MemoryFile::path() const { return "/dev/fd/" + std::to_string(fd_.get()); }

}  // namespace krn::platform
