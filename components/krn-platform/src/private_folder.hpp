#pragma once

#include "krn/platform/paths.hpp"

namespace krn::platform {

// open_private_folder without making the parents: one mkdir, one open, one
// fstat, so the keeper may call it too (async-signal-safe). The descriptor,
// or -1 with `error` set.
int open_private_folder_fd(const char* folder, PrivateFolderError& error);

}  // namespace krn::platform
