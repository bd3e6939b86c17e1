#pragma once

#include <filesystem>
#include <string_view>

#include "krn/core/error.hpp"

namespace krn::engines {

// Creates the missing parent folders, then writes the bytes, replacing any
// file there only once they are all written; failures are the bare
// operating-system error, and a failed write leaves no file behind.
Result<void> write_audio_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace krn::engines
