#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "krn/platform/child_process.hpp"
#include "krn/platform/os_error.hpp"

// Starting an engine server: standard input, output and error on /dev/null,
// environment and working folder inherited, in a process group of its own,
// no descriptor of ours inherited.
namespace krn::platform {

struct LaunchPlan {
  std::string executable;  // a bare name is searched on PATH
  std::vector<std::string> args;
};

struct LaunchError {
  enum class Stage {
    keeper,  // the keeper could not be set up; nothing was started
    moved,   // the token's name leads to another file than the one held (a
             // signalled keeper puts one there while it ends its server);
             // nothing was started
    start,   // the server could not be started (fork or exec failed)
    resume,  // the held server could not be released; it was killed
  };
  Stage stage;
  int error;  // errno
};

// An instance's hold on a lifetime token (see lifetime_token.hpp).
struct TokenHold {
  int folder;        // the open private folder of the token
  const char* name;  // the token's name in it
  int held;          // the instance's shared hold on that file
  const char* path;  // the folder's path, where a removed folder is made again
};

// Starts the server under a keeper: a detached fork of this process that
// holds the server until it is ready to watch the token, then waits until
// no instance holds the token file it watches nor the file now at the
// token's name under the folder's path (a token or folder removed or
// replaced there never ends a server still in use; a removed one is made
// again, so that later instances join a token the keeper watches), and ends
// the server's whole process group and every other descendant it holds as
// their subreaper (SIGTERM, then SIGKILL after `grace`). SIGTERM, SIGINT or
// SIGHUP to the keeper ends them in the same way at once; instances that
// come meanwhile find the token busy. The server dies with the keeper.
// Returns once the server has exec'd; its pid on success. A name that
// leads to another file than the held one is Stage::moved (ESTALE).
tl::expected<ProcessId, LaunchError> launch_kept(const LaunchPlan& plan, const TokenHold& token,
                                                 std::chrono::milliseconds grace);

// Starts the server as a plain child of this process; kill_child ends it.
tl::expected<ProcessId, OsError> launch_direct(const LaunchPlan& plan);

}  // namespace krn::platform
