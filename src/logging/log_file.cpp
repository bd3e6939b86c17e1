#include "log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace krn::app {

Result<LogFile> LogFile::open_append(const std::filesystem::path& path) {
  platform::OwnedFd fd = platform::open_owned(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return fail(os_error(errno));
  return LogFile(std::move(fd));
}

Result<> LogFile::write_all(std::string_view data) const { return write_all_fd(fd_.get(), data); }

Result<> write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (written == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace krn::app
