#pragma once

#include <utility>

namespace krn::platform {

// One open file descriptor, closed exactly once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens close-on-exec and never onto 0, 1 or 2: a process started with a
// standard stream closed would otherwise pass a lock on as a child's stdin.
// errno is set when the result holds no descriptor.
OwnedFd open_owned(const char* path, int flags, unsigned int mode = 0);

// For appending, created (mode 0644 before the umask) when missing.
OwnedFd open_append(const char* path);

// The same for a name in an open folder.
OwnedFd open_owned_at(int folder, const char* name, int flags, unsigned int mode = 0);

// The same descriptor, moved above the standard streams when it sits on one.
OwnedFd above_stdio(OwnedFd fd);

}  // namespace krn::platform
