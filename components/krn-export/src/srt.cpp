/*
 * Writes the subtitle file. Spoken lines and paragraph markers are put in start order, numbered
 * from 1 and written with their times and text, and a paragraph cue ends where it starts.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/core/log.hpp"

namespace krn::exporter {

namespace {

using core::EventType;
using core::TimelineEvent;

// "HH:MM:SS,mmm"; hours are not wrapped.
std::string srt_time(double seconds) {
  std::uint64_t ms = saturating_u64(seconds * 1000.0);
  // 3725.5 s is 3725500 ms and prints as 01:02:05,500; 100 hours print as 100:00:00,000.
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms % 3600000 / 60000, ms % 60000 / 1000, ms % 1000);
}

// Spoken lines and paragraph markers, by start time; equal starts keep their order.
Result<std::vector<const TimelineEvent*>> srt_cues(std::span<const TimelineEvent> events) {
  std::vector<const TimelineEvent*> cues;
  for (size_t i = 0; i < events.size(); ++i) {
    const TimelineEvent& event = events[i];
    if (event.event_type != EventType::Audio && event.event_type != EventType::Paragraph) continue;
    // NaN compares false with everything, which would break the sort's ordering, so one such cue
    // fails the whole export before any file is written.
    if (std::isnan(event.start_ms))
      return fail(fmt::format("subtitle cue of event {} cannot be placed: its start time is not a number", i));
    cues.push_back(&event);
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const TimelineEvent* a, const TimelineEvent* b) { return a->start_ms < b->start_ms; });
  return cues;
}

}  // namespace

Result<void> export_srt(const Exporter& exporter, std::string_view suffix) {
  auto path = timeline_output(exporter, "subtitles.srt", suffix);
  if (!path) return fail(std::move(path.error()));
  auto cues = srt_cues(exporter.events);
  if (!cues) return fail(std::move(cues.error()));

  std::string text;
  size_t number = 0;
  for (const TimelineEvent* cue : *cues) {
    double start = cue->start_ms / 1000.0;
    double end = cue->event_type == EventType::Paragraph ? start : (cue->start_ms + cue->duration_ms) / 1000.0;
    text +=
        fmt::format("{}\n{} --> {}\n{}\n\n", ++number, srt_time(start), srt_time(end), cue->display_text.value_or(""));
  }
  if (auto written = write_file(*path, text); !written) return fail(std::move(written.error()));
  log::info(log_target, "SRT exported to: {}", path_text(*path));
  return {};
}

}  // namespace krn::exporter
