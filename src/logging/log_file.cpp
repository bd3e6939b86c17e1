/*
 * Wraps the platform descriptor calls as Result-returning LogFile operations.
 */
#include "log_file.hpp"

#include <cerrno>

#include "krn/platform/write_all.hpp"

namespace krn::app {

Result<LogFile> LogFile::open_append(const std::filesystem::path& path) {
  platform::OwnedFd fd = platform::open_append(path.c_str());
  if (!fd) return fail(os_error(errno));
  return LogFile(std::move(fd));
}

Result<> LogFile::write_all(std::string_view data) const { return write_all_fd(fd_.get(), data); }

Result<> write_all_fd(int fd, std::string_view data) {
  auto written = platform::write_all(fd, data);
  if (written) return {};
  // A zero code marks a write that accepted no bytes, which has no system error.
  if (written.error().code == 0) return fail("failed to write whole buffer");
  return fail(os_error(written.error()));
}

}  // namespace krn::app
