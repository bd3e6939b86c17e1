#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "krn/core/error.hpp"

namespace krn::video {

// How a child program ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code == 0; }
};

// The exit in the form error messages show it: "code 1" or "no code, signal 9".
std::string exit_text(const ChildExit& exit);

struct SpawnOptions {
  // Standard input and error go to the null device instead of the parent's.
  bool quiet = false;
  // Standard input alone goes to the null device.
  bool null_stdin = false;
  // Standard output goes to a pipe whose read end the child record holds.
  bool capture_stdout = false;
};

// A started child program; the owner must wait for it.
struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // read end, non-blocking, when captured
};

// Starts args[0], looked up on PATH, with the rest as its arguments; never
// through a shell. Fails with the OS error when it cannot be started.
Result<Child> spawn_child(const std::vector<std::string>& args, const SpawnOptions& options);

// The exit when the child has ended, nothing while it runs.
Result<std::optional<ChildExit>> try_wait_child(const Child& child);
Result<ChildExit> wait_child(const Child& child);

// Ends the child with SIGKILL and reaps it; errors are of no use here.
void kill_child(const Child& child);

// Appends what the captured output holds right now; false once it reached its end.
Result<bool> drain_stdout(const Child& child, std::string& out);

void close_stdout(Child& child);

}  // namespace krn::video
