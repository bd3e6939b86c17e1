#pragma once

#include <span>

#include <sys/types.h>

// Steps that run between fork and exec (or in the keeper, which never
// execs). A forked copy of a threaded process may only make
// async-signal-safe calls: plain system calls, no allocation, no locks.
namespace krn::platform::child {

// Closes every descriptor except those listed.
void close_all_except(std::span<const int> keep);

// Default handlers and an empty mask, as a freshly started program expects.
void reset_signals();

// Reads up to size bytes, retrying on EINTR; the count, or -1.
long read_some(int fd, void* data, unsigned long size);

// Becomes the server: dies with `parent` (and at once when it is gone), own
// process group, waits for one byte on `hold` (when >= 0), standard input,
// output and error on /dev/null, execvp. On failure writes errno to
// `report` (close-on-exec, so a successful exec closes it).
[[noreturn]] void exec_server(char* const argv[], pid_t parent, int hold, int report);

}  // namespace krn::platform::child
