#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "krn/core/error.hpp"

// The WAV codec: a reader for integer PCM of 8 to 32 bits, 32-bit float and
// WAVE_FORMAT_EXTENSIBLE, and a writer for the canonical 16-bit stereo file.
namespace krn::audio {

enum class SampleFormat : std::uint8_t { Int, Float };

struct WavHeader {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::Int;
  std::uint64_t data_bytes = 0;  // as the data chunk declares it
};

struct WavData {
  WavHeader header;
  // Interleaved samples: integers divided by 2^(bits - 1) in 32-bit float
  // (8-bit data centred on zero first), floats as they are.
  std::vector<float> samples;
};

// A stereo frame: left, right.
using Frame = std::array<float, 2>;

// Only the header: enough for a playing time without reading the samples.
Result<WavHeader> read_wav_header(const std::filesystem::path& path);

Result<WavData> read_wav(const std::filesystem::path& path);

// The same with the samples put into `samples` (replacing what it held), so
// that a caller reading many files reuses one buffer.
Result<WavHeader> read_wav_into(const std::filesystem::path& path, std::vector<float>& samples);

// The first two channels as two signals, for callers that work per channel:
// `left` gets every sample of channel 0, `right` every one of channel 1 (none
// for a mono file); an incomplete last group gives the samples it holds.
Result<WavHeader> read_wav_channels(const std::filesystem::path& path, std::vector<float>& left,
                                    std::vector<float>& right);

// The same from a file already in memory (the fuzzer's entry point).
Result<WavData> parse_wav(std::span<const std::byte> bytes);

// An engine's voice must have a rate from 8000 to 384000 Hz: one of 1 Hz
// would become hours of audio to resample and process.
Result<void> check_voice_sample_rate(const WavHeader& header);

// x * 32767 clamped to -32768..32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x);

// The frames as the data of a 16-bit stereo file: 4 bytes each into `out`.
void encode_pcm16(std::span<const Frame> frames, std::span<std::uint8_t> out);

// Turns a block of frames into bytes as encode_pcm16 does, on however many threads it likes.
using EncodePcm16 = std::function<void(std::span<const Frame>, std::span<std::uint8_t>)>;

// Writes the canonical 44-byte-header 16-bit stereo file, replacing any file there.
Result<void> write_wav_stereo16(const std::filesystem::path& path, std::span<const Frame> frames,
                                std::uint32_t sample_rate, const EncodePcm16& encode = encode_pcm16);

}  // namespace krn::audio
