#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
  // As the data chunk declares it; under ReadRules::data_to_file_end no
  // more than the file holds of it, in whole frames.
  std::uint64_t data_bytes = 0;
};

// What a reader accepts beyond a well-formed file. The defaults are the
// strict rules that an engine's answer is read by.
struct ReadRules {
  // A data chunk that claims more bytes than the file holds (recorders that
  // never learn the length write 0x7FFFFFFF or 0xFFFFFFFF) ends at the end of
  // the file, in whole frames, as common players read it. Without this
  // rule, reading its samples fails.
  bool data_to_file_end = false;
  // A float sample that is not finite, or whose magnitude exceeds this,
  // fails the read, naming the first one. Integer samples stay within full
  // scale, so their reading is untouched.
  std::optional<float> float_limit;
  // Set to true when a read failed for that reason, so that a caller can
  // tell such a file from a broken one.
  bool* limit_broken = nullptr;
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
Result<WavHeader> read_wav_header(const std::filesystem::path& path, const ReadRules& rules = {});

// The header as read_wav_header gives it; a 32-bit float file's samples
// are also read through, without being kept, and one that breaks the rules'
// float limit fails here as reading it would, as does a file of samples of
// a width that cannot be decoded. Other files are read no further than
// their header.
Result<WavHeader> read_sound_header(const std::filesystem::path& path, const ReadRules& rules);

Result<WavData> read_wav(const std::filesystem::path& path, const ReadRules& rules = {});

// The same with the samples put into `samples` (replacing what it held), so
// that a caller reading many files reuses one buffer.
Result<WavHeader> read_wav_into(const std::filesystem::path& path, std::vector<float>& samples,
                                const ReadRules& rules = {});

// The first two channels as two signals, for callers that work per channel:
// `left` gets every sample of channel 0, `right` every one of channel 1 (none
// for a mono file); an incomplete last group gives the samples it holds.
Result<WavHeader> read_wav_channels(const std::filesystem::path& path, std::vector<float>& left,
                                    std::vector<float>& right, const ReadRules& rules = {});

// The same from a file already in memory (the fuzzer's entry point).
Result<WavData> parse_wav(std::span<const std::byte> bytes, const ReadRules& rules = {});

// An engine's voice must have a rate from 8000 to 384000 Hz: one of 1 Hz
// would become hours of audio to resample and process.
Result<void> check_voice_sample_rate(const WavHeader& header);

// x * 32767 clamped to -32768..32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x);

// The frames as the data of a 16-bit stereo file: 4 bytes each into `out`.
void encode_pcm16(std::span<const Frame> frames, std::span<std::uint8_t> out);

// Turns a block of frames into bytes as encode_pcm16 does, on however many threads it likes.
using EncodePcm16 = std::function<void(std::span<const Frame>, std::span<std::uint8_t>)>;

// The most frames a 16-bit stereo file can hold: its data length is 32 bits.
inline constexpr std::uint64_t max_stereo16_frames = (0xFFFFFFFFull - 36) / 4;

// The error for a file of more frames than that, naming the file.
Error too_many_frames(const std::filesystem::path& path);

// Writes the canonical 44-byte-header 16-bit stereo file, replacing any file there.
Result<void> write_wav_stereo16(const std::filesystem::path& path, std::span<const Frame> frames,
                                std::uint32_t sample_rate, const EncodePcm16& encode = encode_pcm16);

}  // namespace krn::audio
