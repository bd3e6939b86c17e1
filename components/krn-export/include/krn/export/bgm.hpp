#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "krn/export/exporter.hpp"

// Background music as segments between its start and stop events, with the
// crossfades at each change planned. Both the FCPXML clips and the mix use it.
namespace krn::exporter {

struct BgmSegment {
  std::filesystem::path path;  // empty when the start event has none
  std::size_t event_index = 0;
  double start_s = 0.0;
  double end_s = 0.0;
};

struct BgmPlacement {
  std::filesystem::path path;
  std::size_t event_index = 0;
  double start_s = 0.0;
  double length_s = 0.0;
  double mix_start_s = 0.0;   // the fade-in half before start_s, at least 0
  double mix_length_s = 0.0;  // up to the segment end plus the fade-out half
  double fade_in_s = 0.0;
  double fade_out_s = 0.0;

  bool operator==(const BgmPlacement&) const = default;
};

// In the order of their bgm_start events.
std::vector<BgmPlacement> bgm_placements(const Exporter& exporter);

// Playing time from the WAV header and the file's size (a data chunk that
// claims more than the file holds counts for what it holds); 0.0 for a file
// that the mix leaves out: one that cannot be read as WAV, declares a rate
// outside 8000 to 384000 Hz, holds samples that cannot be decoded or a float
// sample that the mix refuses (sound_file_rules), or ends in a lone sample.
double wav_duration_s(const std::filesystem::path& path);

}  // namespace krn::exporter
