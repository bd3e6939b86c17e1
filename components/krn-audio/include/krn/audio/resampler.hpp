#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "krn/core/error.hpp"

namespace krn::audio {

// Converts a mono signal from one rate to another: a copy for equal rates,
// otherwise exactly round(n * to / from) samples with the converter's delay removed.
Result<std::vector<float>> resample(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace krn::audio
