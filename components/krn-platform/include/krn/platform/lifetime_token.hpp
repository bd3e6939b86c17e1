#pragma once

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

// The lifetime token of an engine: a file whose shared flock every instance
// using the engine holds. A keeper that waits for the exclusive lock learns
// from it when the last holder is gone, whether it released, exited or crashed.
namespace krn::platform {

// Opens the token `name` in `folder` (created when absent; a symbolic link
// is refused) and takes the shared hold without waiting. The hold is always
// on the file now at the name: one removed or replaced before the hold
// guards nothing and is let go. Errors: EWOULDBLOCK while a keeper holds the
// token to end its server, otherwise the failed call.
tl::expected<OwnedFd, OsError> hold_lifetime_token(int folder, const char* name);

}  // namespace krn::platform
