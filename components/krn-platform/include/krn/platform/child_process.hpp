#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

// Child programs: started from an argument vector (never through a shell),
// waited for, signalled, their output read while they run.
namespace krn::platform {

using ProcessId = int;

// How a child program ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code == 0; }
};

struct SpawnOptions {
  // Standard input and error go to the null device instead of the parent's.
  bool quiet = false;
  // Standard input alone goes to the null device.
  bool null_stdin = false;
  // Standard output goes to a pipe whose read end the child record holds.
  bool capture_stdout = false;
  // Standard output and error go to the null device.
  bool null_output = false;
  // The child leads a process group of its own.
  bool own_group = false;
  // Every descriptor above the standard streams is closed, close-on-exec or not.
  bool close_others = false;
  // Every signal starts at its default, not only SIGPIPE.
  bool default_signals = false;
  // The child gets SIGKILL when the parent ends, however it ends. The kernel
  // ties this to the thread that spawns, not to the process: the child dies
  // when that thread ends. Spawn it from a thread that lives as long as the
  // child may (the main thread, or one that waits for the child).
  bool die_with_parent = false;
  // A close-on-exec descriptor that this child alone gets open.
  int inherit_fd = -1;
};

// A started child program; the owner must wait for it.
struct Child {
  ProcessId pid = -1;
  OwnedFd stdout_pipe;  // read end, non-blocking, when captured
};

// Starts args[0], looked up on PATH as execvp does, with the rest as its
// arguments; returns once the program runs. The child starts with the
// default SIGPIPE and nothing blocked: an ignored SIGPIPE or a blocked
// signal would survive exec. Fails when it cannot be started, exec errors
// included (ENOENT when no such program is found).
tl::expected<Child, OsError> spawn_child(const std::vector<std::string>& args, const SpawnOptions& options);

// The exit when the child has ended, nothing while it runs.
tl::expected<std::optional<ChildExit>, OsError> try_wait_child(ProcessId pid);
// Waits until it has ended, retrying interrupted waits.
tl::expected<ChildExit, OsError> wait_child(ProcessId pid);
inline tl::expected<std::optional<ChildExit>, OsError> try_wait_child(const Child& child) {
  return try_wait_child(child.pid);
}
inline tl::expected<ChildExit, OsError> wait_child(const Child& child) { return wait_child(child.pid); }

// Sends the signal to the process, or to its group when `group` is set.
bool signal_child(ProcessId pid, int signal, bool group = false);

// Ends the child with SIGKILL and reaps it; errors are of no use here.
void kill_child(ProcessId pid);
inline void kill_child(const Child& child) { kill_child(child.pid); }

// Appends what the captured output holds right now; false once it reached its end.
tl::expected<bool, OsError> drain_stdout(const Child& child, std::string& out);

void close_stdout(Child& child);

}  // namespace krn::platform
