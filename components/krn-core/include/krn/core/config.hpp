#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "krn/core/error.hpp"

// The typed settings of config.toml. Fields stand in declaration order, which
// is also the order of each record's positional (array) form.
namespace krn::core {

struct EngineUrl {
  std::string url;
  std::optional<std::string> exe_path;
  std::vector<std::string> args;
  std::optional<std::uint64_t> startup_timeout_s;
};

struct MaterialConfig {
  double reflection_coeff = 0.0;
  double absorption_cutoff_hz = 0.0;
};

struct EarlyConfig {
  bool enabled = true;
  double ear_height = 1.2;
  std::array<double, 2> listener_offset{0.0, 0.0};
  std::array<double, 3> room_dims_min{4.0, 5.0, 3.0};
  std::array<double, 3> room_dims_max{25.0, 45.0, 18.0};
  MaterialConfig floor{0.5, 3500.0};
  MaterialConfig ceiling{0.6, 6000.0};
  MaterialConfig front_wall{0.85, 10000.0};
  MaterialConfig back_wall{0.4, 4000.0};
  MaterialConfig side_walls{0.7, 8000.0};
  double early_level = 1.0;
  double wet_distance_slope = 0.1;
};

struct AudioConfig {
  std::uint32_t sample_rate = 0;
  double microphone_spacing = 0.0;
  double sound_speed = 0.0;
  double air_absorption_coeff = 0.0;
  double room_size = 0.0;
  double reverb_wet = 0.0;
  double reference_dist = 0.0;
  double reference_gain_db = 0.0;  // kept, but affects no output
  double max_gain_db = 0.0;
  double mic_directivity = 0.0;
  double mic_angle = 0.0;
  std::map<std::string, double> engine_volume_offsets;
  EarlyConfig early_reflections;
};

struct ConcurrencyConfig {
  std::size_t voicevox = 0;
  std::size_t aivis = 0;
  std::size_t xtts = 0;
  std::size_t audio_process = 0;  // 0: the number of logical processors
};

struct BgmConfig {
  double crossfade_s = 0.0;
  double se_fade_out_s = 0.0;
};

struct HttpConfig {
  std::uint64_t connect_timeout_s = 10;
  std::uint64_t request_timeout_s = 180;
};

struct ExportConfig {
  bool fcpxml_2997fps = false;
};

struct Config {
  EngineUrl voicevox;
  EngineUrl aivis;
  EngineUrl xtts;
  AudioConfig audio;
  ConcurrencyConfig concurrency;
  BgmConfig bgm;
  HttpConfig http;
  ExportConfig export_;  // the table `export`
};

// Reads, parses and maps the file; the error's message is the whole report.
Result<Config> load_config(const std::filesystem::path& path);

// The same from text already in memory (the fuzzer's entry point).
Result<Config> parse_config(std::string_view text);

}  // namespace krn::core
