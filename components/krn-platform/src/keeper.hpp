#pragma once

#include <cstdint>

#include <time.h>

#include "exec_search.hpp"

namespace krn::platform::keeper {

// What the keeper tells the instance that launched it, in one write.
struct Report {
  enum Kind : std::int32_t { ready, keeper_failed, start_failed, resume_failed };
  std::int32_t kind;
  std::int32_t value;  // ready: the server's pid; otherwise errno
};

struct Args {
  ExecSearch* server;  // the server's command line, made before the fork
  int folder;          // the token's open folder
  const char* path;    // its path, opened again on each look at the token
  const char* name;    // the token's name in it
  int token;           // an own open description of the token file, unlocked
  int report;          // write end of the instance's report pipe
  timespec grace;      // SIGTERM to SIGKILL
};

// The keeper's whole life after the fork: become a subreaper, start the held
// server (which dies with the keeper), report, wait until no instance holds
// the token or SIGTERM, SIGINT or SIGHUP comes, end the server's process
// group and every descendant.
[[noreturn]] void run(const Args& args);

}  // namespace krn::platform::keeper
