#pragma once

#include <filesystem>

#include "krn/core/error.hpp"
#include "krn/platform/owned_fd.hpp"

namespace krn::engines {

// The user's private folder of the start-up locks and lifetime tokens.
std::filesystem::path engine_folder();

// The folder opened, created when absent; the error says why it cannot be
// used.
Result<platform::OwnedFd> open_engine_folder();

}  // namespace krn::engines
