#pragma once

#include <filesystem>
#include <string_view>

#include "krn/core/error.hpp"

namespace krn::engines {

// Creates the missing parent folders, then writes the bytes, replacing any
// file there; failures are the bare operating-system error.
Result<void> write_audio_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace krn::engines
