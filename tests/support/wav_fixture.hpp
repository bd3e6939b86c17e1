#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Builds WAV files of any layout for tests, malformed ones included.
namespace krn::test {

struct WavChunk {
  std::string id;  // four characters
  std::string body;
};

struct WavLayout {
  std::uint16_t format_tag = 1;  // 1 integer PCM, 3 float, 0xFFFE extensible
  std::uint16_t sub_format = 1;  // the extensible sub-format code
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 24000;
  std::uint16_t bits = 16;
  std::optional<std::uint16_t> block_align;  // default channels * bits / 8
  std::optional<std::uint32_t> data_size;    // default the real data length
  std::vector<WavChunk> before_fmt;          // extra chunks ahead of "fmt "
  std::vector<WavChunk> before_data;         // extra chunks between "fmt " and "data"
  bool omit_fmt = false;
  bool omit_data = false;
};

// Integer samples stored as little-endian values of layout.bits (8-bit ones
// are offset by 128 as the format wants).
std::string pcm_wav(const WavLayout& layout, std::span<const std::int32_t> samples);

// 32-bit float samples as they are.
std::string float_wav(const WavLayout& layout, std::span<const float> samples);

// The whole file around data bytes that are already encoded.
std::string wav_with_data(const WavLayout& layout, const std::string& data);

// Full-scale floats as 16-bit PCM: round(x * 32767).
std::vector<std::int32_t> to_int16(std::span<const float> samples);

void write_file(const std::filesystem::path& path, const std::string& bytes);

// Float samples that the sound-file limit of 1000 refuses, with the text
// that the refusal prints for each.
struct UnusableFloat {
  std::string name;  // fit for a file name
  float value;
  std::string text;
};
std::vector<UnusableFloat> unusable_floats();

// Why a file read under that limit is refused when its first such sample,
// printed as `text`, lies in `frame`.
std::string unusable_sample_reason(const std::string& text, std::uint64_t frame);

}  // namespace krn::test
