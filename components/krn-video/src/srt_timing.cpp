/*
 * Turns an SRT transcript's [PARAGRAPH] markers into paragraph time spans and then into
 * whole-frame slot lengths. scan_paragraph_markers finds each marker block and keeps its start
 * time and optional name. paragraph_segments checks the marker times and cuts 0..total at them.
 * segment_durations and slot_frames turn the spans into frame counts whose running sum follows the
 * running end times.
 */
#include "krn/video/srt_timing.hpp"

#include <cmath>

#include <fmt/format.h>

#include "krn/core/number.hpp"
#include "krn/core/text_file.hpp"
#include "krn/core/white_space.hpp"

namespace krn::video {

namespace {

// Only ever given groups matched by \d, so every character is a decimal digit.
int digits_value(re2::StringPiece digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

const re2::RE2& paragraph_marker_regex() {
  static const re2::RE2 regex(
      R"(\d+\r?\n(\d{2}):(\d{2}):(\d{2}),(\d{3}) --> \d{2}:\d{2}:\d{2},\d{3}\r?\n\[PARAGRAPH(?: ([^\]\r\n]*))?\])");
  return regex;
}

std::vector<ParagraphMarker> scan_paragraph_markers(std::string_view text) {
  const re2::RE2& regex = paragraph_marker_regex();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[6];
  std::vector<ParagraphMarker> markers;
  size_t position = 0;
  // Each search resumes after the whole previous match, so blocks never overlap.
  while (position <= input.size() && regex.Match(input, position, input.size(), re2::RE2::UNANCHORED, groups, 6)) {
    ParagraphMarker marker;
    // Example: 00:01:02,500 gives 60 + 2 + 0.5 = 62.5 seconds.
    marker.start_s =
        static_cast<double>(digits_value(groups[1])) * 3600.0 + static_cast<double>(digits_value(groups[2])) * 60.0 +
        static_cast<double>(digits_value(groups[3])) + static_cast<double>(digits_value(groups[4])) / 1000.0;
    // A group that took no part in the match has no data at all.
    if (groups[5].data() != nullptr) {
      std::string_view name = core::trim_white_space(std::string_view(groups[5].data(), groups[5].size()));
      if (!name.empty()) marker.name = std::string(name);
    }
    markers.push_back(std::move(marker));
    position = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
  }
  return markers;
}

// Each marker must be non-negative and at most total_s. It must also be strictly above the
// previous boundary, which starts at 0, so a marker at 0 is refused. k is 1-based for messages. n
// markers yield n + 1 segments.
Result<std::vector<ParagraphSegment>> paragraph_segments(std::span<const double> marker_times, double total_s) {
  double prev = 0.0;
  size_t k = 0;
  for (double f : marker_times) {
    ++k;
    if (f < 0.0) {
      return fail(fmt::format("{}番目の[PARAGRAPH]マーカー時刻が負です: {}", k, f64_text(f)));
    }
    if (prev >= f) {
      return fail(fmt::format("{}番目の[PARAGRAPH]マーカー時刻が単調増加していません: {} は直前の境界 {} 以下です", k,
                              f64_text(f), f64_text(prev)));
    }
    if (f > total_s) {
      return fail(fmt::format("{}番目の[PARAGRAPH]マーカー時刻が音声総時間を超えています: {} > {}", k, f64_text(f),
                              f64_text(total_s)));
    }
    prev = f;
  }
  std::vector<double> boundaries;
  boundaries.reserve(marker_times.size() + 2);
  boundaries.push_back(0.0);
  boundaries.insert(boundaries.end(), marker_times.begin(), marker_times.end());
  boundaries.push_back(total_s);
  return boundary_segments(boundaries);
}

std::vector<ParagraphSegment> boundary_segments(std::span<const double> boundaries) {
  std::vector<ParagraphSegment> segments;
  for (size_t i = 1; i < boundaries.size(); ++i) {
    segments.push_back({boundaries[i - 1], boundaries[i]});
  }
  return segments;
}

std::vector<double> segment_durations(std::span<const ParagraphSegment> segments) {
  std::vector<double> durations;
  durations.reserve(segments.size());
  for (const auto& segment : segments) durations.push_back(segment.end_s - segment.start_s);
  return durations;
}

// Each slot's end frame comes from the accumulated end time, so rounding never drifts. The last
// slot rounds up so the slots cover the whole length. Example at 10 fps with durations 0.51 and
// 0.51: the ends are round(5.1) = 5 and ceil(10.2 - 1e-6) = 11, giving 5 and 6 frames.
std::vector<std::uint64_t> slot_frames(std::span<const double> durations, std::uint32_t fps) {
  std::vector<std::uint64_t> frames;
  frames.reserve(durations.size());
  double start_s = 0.0;
  std::uint64_t start_frame = 0;
  for (size_t k = 0; k < durations.size(); ++k) {
    double end_s = start_s + durations[k];
    double end = end_s * fps;
    // A time printed to the microsecond must not gain a frame from its last bit.
    double end_frame = k + 1 == durations.size() ? std::ceil(end - 1e-6) : std::round(end);
    // A slot whose end does not pass the previous stop gets zero frames rather than wrapping below
    // zero.
    std::uint64_t stop =
        end_frame > static_cast<double>(start_frame) ? static_cast<std::uint64_t>(end_frame) : start_frame;
    frames.push_back(stop - start_frame);
    start_frame = stop;
    start_s = end_s;
  }
  return frames;
}

}  // namespace krn::video
