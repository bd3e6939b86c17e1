#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "krn/core/timeline.hpp"

// The pieces of timeline.fcpxml.
namespace krn::exporter {

// Seconds as the numerator of a time over 30000, truncated and saturated.
std::uint64_t fcpxml_ticks(double seconds);

// The asset line of the event at index; none when its path has no file name.
std::optional<std::string> fcpxml_asset(std::size_t index, const std::filesystem::path& path);

// One audio clip on lane index + 1.
std::string fcpxml_clip(std::size_t index, std::uint64_t offset, std::uint64_t duration, std::string_view role);

// file:// URL of the canonical path (the path itself when it cannot be
// resolved). Spaces and non-ASCII text stay as they are, as editors expect;
// only "%", "#", "?", "\\" and control characters are percent-encoded.
std::string file_url(const std::filesystem::path& path);

// &, <, > and " as entities, for attribute values.
std::string xml_escape(std::string_view text);

}  // namespace krn::exporter
