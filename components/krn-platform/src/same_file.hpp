#pragma once

#include <fcntl.h>
#include <sys/stat.h>

// Async-signal-safe, for the keeper as well.
namespace krn::platform {

inline bool same_ids(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `folder` (AT_FDCWD: a path) still leads to the file
// behind `fd`, without following a symbolic link.
inline bool names_same_file(int fd, int folder, const char* name) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_ids(open_file, named);
}

// Whether two descriptors are open on the same file.
inline bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_ids(first, second);
}

}  // namespace krn::platform
