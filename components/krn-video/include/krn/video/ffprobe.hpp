#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "krn/core/error.hpp"

namespace krn::video {

inline constexpr std::chrono::seconds kProbeTimeout{30};

// The limit of a probe that reads a whole file of `bytes` through: the usual
// one plus the time a disk reading 20 MB/s takes for it, or the usual one
// when the size is unknown.
std::chrono::seconds readback_timeout(std::optional<std::uint64_t> bytes);

// The media's length in seconds as ffprobe reports it. Blocks for at most
// about `timeout`; a probe that runs longer is killed.
Result<double> probe_duration(const std::filesystem::path& path, std::chrono::seconds timeout = kProbeTimeout);

// The demuxer that ffmpeg reads the picture with, taken as one file whatever
// its name holds; an error unless a frame of it decodes.
Result<std::string> probe_picture(const std::filesystem::path& path, std::chrono::seconds timeout = kProbeTimeout);

// The length in seconds of a rendered video's picture, made at `fps` frames
// a second; an error when it has no video stream or cannot be read. Each
// probe blocks for at most about `timeout`; a stop request kills it and
// fails.
Result<double> probe_video_length(const std::filesystem::path& path, std::uint32_t fps,
                                  std::chrono::seconds timeout = kProbeTimeout, std::stop_token stop = {});

}  // namespace krn::video
