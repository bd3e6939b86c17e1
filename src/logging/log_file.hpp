#pragma once

#include <filesystem>
#include <string_view>

#include "krn/core/error.hpp"
#include "krn/platform/owned_fd.hpp"

namespace krn::app {

// An owned file descriptor opened for appending.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(platform::OwnedFd fd) : fd_(std::move(fd)) {}

  // Opens for appending, creating the file when missing; the error is the
  // system's.
  static Result<LogFile> open_append(const std::filesystem::path& path);

  // Writes all of data, retrying interrupted writes; a write that accepts
  // zero bytes is an error.
  Result<> write_all(std::string_view data) const;

  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  platform::OwnedFd fd_;
};

// write_all on a descriptor the caller keeps.
Result<> write_all_fd(int fd, std::string_view data);

}  // namespace krn::app
