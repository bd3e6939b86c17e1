#pragma once

#include <cstdint>
#include <span>

#include "krn/audio/early_reflections.hpp"
#include "krn/audio/wav.hpp"
#include "krn/core/config.hpp"

namespace krn::audio {

// Adds every path's reflected copy of the signal into the frames: left frame
// delay_left + i gets gain_left * r[i], right frame delay_right + i gets
// r[i] * gain_right. Each frame receives its additions in path order, exactly
// as when the paths are added one after another, while the filters of all
// paths run side by side. The frames must hold every delay plus the signal.
void add_reflections(std::span<Frame> frames, std::span<const float> signal,
                     std::span<const ReflectionPath> paths, const core::AudioConfig& config,
                     std::uint32_t sample_rate);

}  // namespace krn::audio
