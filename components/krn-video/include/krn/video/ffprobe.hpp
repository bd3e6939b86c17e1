#pragma once

#include <filesystem>

#include "krn/core/error.hpp"

namespace krn::video {

// The media's length in seconds as ffprobe reports it. Blocks for at most
// about 30 seconds; a probe that runs longer is killed.
Result<double> probe_duration(const std::filesystem::path& path);

}  // namespace krn::video
