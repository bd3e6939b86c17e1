#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "krn/core/error.hpp"
#include "krn/core/timeline.hpp"

// The four exports of a project's timeline. Each writes one file of the
// output set named by the suffix and passes I/O errors up unchanged.
namespace krn::exporter {

// What every export reads; the events are borrowed, in push order.
struct Exporter {
  std::filesystem::path output_dir;
  std::span<const core::TimelineEvent> events;
  double crossfade_s = 0.0;
  double se_fade_out_s = 0.0;
  std::uint32_t sample_rate = 0;
  bool fcpxml_2997fps = false;
};

// output_dir/timeline/subtitles.srt: one cue per spoken line and per paragraph marker.
Result<void> export_srt(const Exporter& exporter, std::string_view suffix);

// output_dir/timeline/timeline.json: every event with its times, file and texts.
Result<void> export_json(const Exporter& exporter, std::string_view suffix);

// output_dir/timeline/timeline.fcpxml: spoken lines, BGM segments and effects as clips.
Result<void> export_fcpxml(const Exporter& exporter, std::string_view suffix);

// output_dir/full_dialogue.wav: everything that sounds, mixed to 16-bit stereo.
// Writes nothing (and succeeds) when there is nothing to mix.
Result<void> export_mix(const Exporter& exporter, std::string_view suffix);

}  // namespace krn::exporter
