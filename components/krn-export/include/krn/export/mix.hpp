#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "krn/audio/wav.hpp"
#include "krn/core/error.hpp"

namespace krn::exporter {

// Any WAV file as stereo frames at the target rate: mono doubled, channels
// past the second dropped, other rates resampled.
Result<std::vector<audio::Frame>> load_wav_stereo(const std::filesystem::path& path, std::uint32_t target_rate,
                                                  const audio::ReadRules& rules = {});

// Float samples of BGM and SE files beyond this magnitude (60 dB above full
// scale), or not finite, leave the file out: the peak normalisation would
// divide the whole mix by them.
inline constexpr float sound_sample_limit = 1000.0f;

// How BGM and SE files are read for the mix and measured: for as long as
// the file really holds data, and within sound_sample_limit.
audio::ReadRules sound_file_rules();

// Whether the data ends in a frame of one sample, of a file of several
// channels: load_wav_stereo refuses such a file.
bool lone_last_sample(const audio::WavHeader& header);

}  // namespace krn::exporter
