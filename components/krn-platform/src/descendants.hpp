#pragma once

#include <sys/types.h>
#include <time.h>

// The keeper's side of the server and of everything the server leaves: as a
// child subreaper the keeper inherits each orphaned descendant. The keeper is
// a fork of a threaded process that never execs, so this code makes plain
// system calls only: no allocator, no locks.
namespace krn::platform::keeper {

// Reaps every exited child of the keeper but the server.
void reap_exited(pid_t server);

// SIGTERM to the server's group and to each descendant once it is the
// keeper's child; SIGKILL to whatever is left after the grace. Returns once
// the keeper has no child left at all.
void end_descendants(pid_t server, const timespec& grace);

}  // namespace krn::platform::keeper
