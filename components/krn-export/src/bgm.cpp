/*
 * Turns the bgm_start and bgm_stop events into music segments and plans the crossfade at each
 * change between them. bgm_segments walks the events in order, where a new start closes any open
 * segment and the last open one runs to the timeline's end; bgm_placements then widens each
 * segment by half the crossfade at each inner boundary. wav_duration_s measures a file's playing
 * time, which gives the last segment its length when it starts after every other sound.
 */
#include "krn/export/bgm.hpp"

#include <cmath>

#include "krn/audio/wav.hpp"
#include "krn/export/mix.hpp"

namespace krn::exporter {

using core::EventType;

double wav_duration_s(const std::filesystem::path& path) {
  // The length the file really holds, and 0 for a file that the mix leaves
  // out: unreadable, of a rate outside what sound files use, of samples it
  // cannot decode or refuses.
  auto header = audio::read_sound_header(path, sound_file_rules());
  if (!header || !audio::check_voice_sample_rate(*header) || lone_last_sample(*header) || header->channels == 0 ||
      header->bits_per_sample == 0)
    return 0.0;
  // Bits round up to whole bytes: 16 bits give 2, 24 give 3, 12 give 2.
  std::uint64_t bytes_per_sample = (header->bits_per_sample + 7u) / 8u;
  // Truncates any partial frame. For example, 176400 bytes of 16-bit stereo hold 44100 frames,
  // which is 1.0 s at 44100 Hz.
  std::uint64_t frames = header->data_bytes / bytes_per_sample / header->channels;
  return static_cast<double>(frames) / static_cast<double>(header->sample_rate);
}

namespace {

// The timeline ends at the latest start plus duration among all events, in seconds.
std::vector<BgmSegment> bgm_segments(const Exporter& exporter) {
  double timeline_end = 0.0;
  for (const auto& event : exporter.events) {
    double end = (event.start_ms + event.duration_ms) / 1000.0;
    if (end > timeline_end) timeline_end = end;
  }

  std::vector<BgmSegment> segments;
  bool open = false;
  for (size_t i = 0; i < exporter.events.size(); ++i) {
    const auto& event = exporter.events[i];
    if (event.event_type == EventType::BgmStart) {
      // A start while a segment is open ends that segment at this start's time.
      if (open) segments.back().end_s = event.start_ms / 1000.0;
      segments.push_back({event.path.value_or(std::filesystem::path()), i, event.start_ms / 1000.0, 0.0});
      open = true;
    } else if (event.event_type == EventType::BgmStop && open) {
      segments.back().end_s = event.start_ms / 1000.0;
      open = false;
    }
  }
  if (open) {
    BgmSegment& last = segments.back();
    if (last.start_s < timeline_end) {
      last.end_s = timeline_end;
    } else {
      // Music that starts after the last sound plays once through.
      double duration = wav_duration_s(last.path);
      // If the file cannot be measured, the segment runs for 30 s.
      last.end_s = last.start_s + (duration > 0.0 ? duration : 30.0);
    }
  }
  return segments;
}

}  // namespace

std::vector<BgmPlacement> bgm_placements(const Exporter& exporter) {
  double half = exporter.crossfade_s * 0.5;
  std::vector<BgmSegment> segments = bgm_segments(exporter);
  std::vector<BgmPlacement> placements;
  placements.reserve(segments.size());
  for (size_t k = 0; k < segments.size(); ++k) {
    const BgmSegment& segment = segments[k];
    double length = segment.end_s - segment.start_s;
    // A stop before its start, or a NaN time, gives length 0.
    if (!(length > 0.0)) length = 0.0;
    // A fade is placed only at inner boundaries: the first segment never fades in and the last
    // never fades out. Each half is capped at a third of the length. With a crossfade of 2 s and
    // segments 0–10 and 10–13, the first gets tail 1 and mixes 0–11 with fade_out 2, and the
    // second gets head 1 and mixes from 9 with fade_in 2.
    double head = k > 0 ? std::fmin(half, length / 3.0) : 0.0;
    double tail = k + 1 < segments.size() ? std::fmin(half, length / 3.0) : 0.0;
    BgmPlacement placement;
    placement.path = segment.path;
    placement.event_index = segment.event_index;
    placement.start_s = segment.start_s;
    placement.length_s = length;
    // Clamped so that the mix never starts before 0.
    placement.mix_start_s = std::fmax(segment.start_s - head, 0.0);
    placement.mix_length_s = std::fmax(segment.end_s + tail - placement.mix_start_s, 0.0);
    placement.fade_in_s = 2.0 * head;
    placement.fade_out_s = 2.0 * tail;
    placements.push_back(std::move(placement));
  }
  return placements;
}

}  // namespace krn::exporter
