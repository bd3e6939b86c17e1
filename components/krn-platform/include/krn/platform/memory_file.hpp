#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

namespace krn::platform {

// Text in memory behind a close-on-exec descriptor, with no name on any file
// system: it goes with the last descriptor, however the process ends. A
// child given the descriptor (SpawnOptions::inherit_fd) reads it by path().
class MemoryFile {
 public:
  // `name` only shows in /proc.
  static tl::expected<MemoryFile, OsError> create(const char* name, std::string_view text);

  int fd() const { return fd_.get(); }
  // "/dev/fd/N": a fresh open of it reads from the start.
  std::string path() const;

 private:
  explicit MemoryFile(OwnedFd fd) : fd_(std::move(fd)) {}

  OwnedFd fd_;
};

}  // namespace krn::platform
