#pragma once

#include <span>

#include <sys/types.h>

#include "exec_search.hpp"

// Steps that run between fork and exec (or in the keeper, which never
// execs). A forked copy of a threaded process may only make
// async-signal-safe calls: plain system calls, no allocation, no locks.
namespace krn::platform::child {

// Closes every descriptor except those listed.
void close_all_except(std::span<const int> keep);

// Default handlers and an empty mask, as a freshly started program expects.
// With `every` false only SIGPIPE and the caught signals get their default
// (the caller's handlers mean nothing after exec); ignored ones stay ignored.
void reset_signals(bool every = true);

// Killed with `parent`, even by SIGKILL: nobody else would end this
// process. The signal follows the thread that forked, not the process: it
// comes when that thread ends. False (errno set) when it cannot be set;
// a parent already gone before it was set ends this process at once.
bool die_with(pid_t parent);

// Runs the first of the search's candidates that can be run, with execvp's
// rules: a name that is missing or not allowed leads to the next, the
// search ends at any other error, and a file that the system cannot run (no
// "#!") is run by /bin/sh, unless its first bytes show a binary (for another
// processor, say): that ends the search with ENOEXEC.
// The second entry of the search's shell_argv is filled in here.
// Returns only on failure, with EACCES when some name was not allowed, else
// the last error.
int exec_first(ExecSearch& search, char* const envp[]);

// Reads up to size bytes, retrying on EINTR; the count, or -1.
long read_some(int fd, void* data, unsigned long size);

// Becomes the server: dies with `parent` (and at once when it is gone), own
// process group, waits for one byte on `hold` (when >= 0), standard input,
// output and error on /dev/null, exec_first. On failure writes errno to
// `report` (close-on-exec, so a successful exec closes it).
[[noreturn]] void exec_server(ExecSearch& search, pid_t parent, int hold, int report);

}  // namespace krn::platform::child
