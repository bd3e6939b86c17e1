#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "krn/platform/owned_fd.hpp"

// The lifetime token of an engine: a file whose shared flock every instance
// using the engine holds. A keeper that waits for the exclusive lock learns
// from it when the last holder is gone, whether it released, exited or crashed.
namespace krn::platform {

// Opens the token file (created when absent); errno on failure.
tl::expected<OwnedFd, int> open_lifetime_token(const std::filesystem::path& path);

// Takes the shared hold on an open token without waiting: 0 on success,
// EWOULDBLOCK while a keeper holds it to end its server, otherwise errno.
int try_hold_token(int fd);

}  // namespace krn::platform
