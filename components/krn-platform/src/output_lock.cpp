#include "krn/platform/output_lock.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_file.hpp"
#include "system_calls.hpp"

namespace krn::platform {

namespace {

// 0 when taken, else flock's errno (EWOULDBLOCK: another open file holds it).
int flock_exclusive_now(int fd) {
  int rc;
  do {
    rc = sys::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The file system cannot lock at all (NFS without a lock daemon, some FUSE
// mounts): every other set would fail the same way.
bool cannot_lock(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

// Whether a process other than the caller's own open file holds a record lock
// (classic POSIX or open-file-description) on any part of the file.
bool record_locked(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type != F_UNLCK;
  if (errno != EINVAL) return false;
  // Kernels without open-file-description locks.
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

bool file_in_use(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Non-blocking, so that a FIFO without a reader counts as in use instead of hanging.
  OwnedFd fd = open_owned(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (!fd) return true;
  // A fresh open file conflicts with every other open file's flock, ours included.
  bool in_use = flock_exclusive_now(fd.get()) == EWOULDBLOCK;
  if (!in_use) in_use = record_locked(fd.get());
  // Closing drops this process's own classic record locks on the file too;
  // the program never takes any on its outputs.
  return in_use;
}

bool locking_unavailable(const OsError& error) {
  return std::string_view(error.call) == "flock" && cannot_lock(error.code);
}

tl::expected<std::optional<LockHandle>, OsError> try_lock_file(const std::filesystem::path& path) {
  // A few rounds, for the case where a holder deletes the file between our
  // finding it and our locking it; the set is then free and worth another try.
  for (int round = 0; round < 8; ++round) {
    LockHandle handle = open_owned(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (handle) {
      // A holder deletes its lock file while still holding it, so a lock
      // taken on a file that has since been deleted or replaced guards nothing.
      // Another run may have found the new file and locked it before us.
      if (int code = flock_exclusive_now(handle.get()); code != 0) {
        if (!cannot_lock(code)) return std::nullopt;
        // The file made for the attempt would only be left behind.
        if (names_same_file(handle.get(), AT_FDCWD, path.c_str())) ::unlink(path.c_str());
        return tl::unexpected(OsError{code, "flock"});
      }
      if (names_same_file(handle.get(), AT_FDCWD, path.c_str())) return handle;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return tl::unexpected(OsError{errno, "open"});

    handle = open_owned(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!handle) {
      if (errno == ENOENT || errno == EINTR) continue;
      return std::nullopt;
    }
    if (int code = flock_exclusive_now(handle.get()); code != 0) {
      if (cannot_lock(code)) return tl::unexpected(OsError{code, "flock"});
      return std::nullopt;
    }
    // Nobody held it: a stale lock file, taken over.
    if (names_same_file(handle.get(), AT_FDCWD, path.c_str())) return handle;
  }
  return std::nullopt;
}

bool remove_unheld_file(const std::filesystem::path& path) noexcept {
  OwnedFd fd = open_owned(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (flock_exclusive_now(fd.get()) != 0) return false;
  // Deleted while locked, so that its maker, which locks after creating,
  // sees that the name has gone and makes another.
  return names_same_file(fd.get(), AT_FDCWD, path.c_str()) && ::unlink(path.c_str()) == 0;
}

void release_lock_file(LockHandle& handle, const std::filesystem::path& path) noexcept {
  if (!handle) return;
  // Delete while still holding the lock, so that nobody can take over a file
  // that is about to disappear.
  if (names_same_file(handle.get(), AT_FDCWD, path.c_str())) ::unlink(path.c_str());
  handle.reset();
}

}  // namespace krn::platform
