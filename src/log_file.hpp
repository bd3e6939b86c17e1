#pragma once

#include <filesystem>
#include <string_view>

#include "krn/core/error.hpp"

namespace krn::app {

// An owned file descriptor opened for appending.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Opens for appending, creating the file when missing; the error is the
  // system's.
  static Result<LogFile> open_append(const std::filesystem::path& path);

  // Writes all of data, retrying interrupted writes; a write that accepts
  // zero bytes is an error.
  Result<> write_all(std::string_view data) const;

  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// write_all on a descriptor the caller keeps.
Result<> write_all_fd(int fd, std::string_view data);

}  // namespace krn::app
