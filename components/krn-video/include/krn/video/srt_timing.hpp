#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "krn/core/error.hpp"

// Paragraph slots on the audio's time axis, found from the marker cues that
// the subtitle writer leaves at every paragraph start.
namespace krn::video {

struct ParagraphMarker {
  std::optional<std::string> name;
  double start_s = 0.0;

  bool operator==(const ParagraphMarker&) const = default;
};

struct ParagraphSegment {
  double start_s = 0.0;
  double end_s = 0.0;

  bool operator==(const ParagraphSegment&) const = default;
};

// Compiled once, shared for the rest of the process.
const re2::RE2& paragraph_marker_regex();

// The marker cues in text order; text that is no marker is skipped.
std::vector<ParagraphMarker> scan_paragraph_markers(std::string_view text);

// One slot per paragraph: 0 to the first marker, marker to marker, the last
// marker to the end of the audio.
Result<std::vector<ParagraphSegment>> paragraph_segments(std::span<const double> marker_times, double total_s);

std::vector<ParagraphSegment> boundary_segments(std::span<const double> boundaries);

std::vector<double> segment_durations(std::span<const ParagraphSegment> segments);

// Whole frames per slot at fps, the slots laid end to end from 0: slot k
// starts at the frame nearest its start, so no switch is off by more than
// half a frame however many slots come before it; the last slot ends at the
// first frame that covers the end, so the pictures last as long as the audio.
// A slot shorter than a frame may get none.
std::vector<std::uint64_t> slot_frames(std::span<const double> durations, std::uint32_t fps);

}  // namespace krn::video
