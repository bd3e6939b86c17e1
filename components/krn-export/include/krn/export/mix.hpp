#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "krn/audio/wav.hpp"
#include "krn/core/error.hpp"

namespace krn::exporter {

// Any WAV file as stereo frames at the target rate: mono doubled, channels
// past the second dropped, other rates resampled.
Result<std::vector<audio::Frame>> load_wav_stereo(const std::filesystem::path& path, std::uint32_t target_rate);

}  // namespace krn::exporter
