#pragma once

#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

// Output files and lock files shared between runs of the program. A lock file
// is held exactly while some process keeps an exclusive flock on it; its mere
// existence means nothing.
namespace krn::platform {

// An open, close-on-exec descriptor that holds an exclusive flock.
using LockHandle = OwnedFd;

// Whether another program keeps an existing file from being written: it
// cannot be opened for writing, or some other open file holds a flock or a
// record lock on it. A file whose metadata cannot be read is not in use.
bool file_in_use(const std::filesystem::path& path);

// Creates the lock file new, or takes over one that nobody holds (left behind
// by a run that ended or crashed). std::nullopt: another process holds it.
// An error is a failed creation (other than "exists"), or, with the call
// "flock", a file system that cannot lock at all; a lock file made for that
// attempt is removed again.
tl::expected<std::optional<LockHandle>, OsError> try_lock_file(const std::filesystem::path& path);

// Whether an error of try_lock_file says that the file system cannot lock at all.
bool locking_unavailable(const OsError& error);

// Deletes the lock file, if it is still the one the handle locks, and closes
// the handle. Never fails; a file that cannot be deleted is simply left.
void release_lock_file(LockHandle& handle, const std::filesystem::path& path) noexcept;

// Deletes the file when no process holds a flock on it: the process that
// made and locked it has ended. A file that is held, that cannot be locked
// at all, or that is no regular file stays. True when it was deleted.
bool remove_unheld_file(const std::filesystem::path& path) noexcept;

}  // namespace krn::platform
