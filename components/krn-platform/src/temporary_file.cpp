/*
 * Creates a uniquely named file in the system temporary folder, writes the text and closes it,
 * keeping only its path. The object owns that path: its destructor unlinks the file, and a move
 * passes the duty on.
 */
#include "krn/platform/temporary_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "krn/platform/owned_fd.hpp"
#include "krn/platform/write_all.hpp"

namespace krn::platform {

tl::expected<TemporaryFile, OsError> TemporaryFile::create(std::string_view name, std::string_view text) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(OsError{ec.value(), "temp_directory_path"});
  // Name "cfg" in "/tmp" gives "/tmp/cfg-XXXXXX"; mkostemp replaces the Xs in place, so pattern
  // then holds the real path.
  std::string pattern = (folder / (std::string(name) + "-XXXXXX")).native();
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) return tl::unexpected(OsError{errno, "mkostemp"});
  // Made before writing, so any failure below unlinks the file through the destructor.
  TemporaryFile file{std::filesystem::path(pattern)};
  OwnedFd fd = above_stdio(OwnedFd(raw));
  if (!fd) return tl::unexpected(OsError{errno, "fcntl"});
  auto written = write_all_to_file(fd.get(), text.data(), text.size());
  if (!written) return tl::unexpected(written.error());
  // release keeps OwnedFd from closing it a second time; EINTR is not a failure because Linux has
  // closed it anyway.
  if (::close(fd.release()) != 0 && errno != EINTR) return tl::unexpected(OsError{errno, "close"});
  return file;
}

// Clearing the moved-from path leaves only one destructor to unlink.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace krn::platform
