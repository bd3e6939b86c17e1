#include "krn/audio/wav.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "krn/core/file_error.hpp"
#include "krn/platform/atomic_file.hpp"
#include "no_exceptions.hpp"
#include "krn/platform/files.hpp"

namespace krn::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Samples read and decoded at a time.
constexpr std::size_t kBlockSamples = 16384;

// Where the reader's bytes come from: a file or a buffer in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes; fewer only at the end of the source.
  virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
  // Moves past count bytes; false when the source ends first or fails.
  virtual bool skip(std::uint64_t count) = 0;
  // At most this many bytes are left to read.
  virtual std::uint64_t remaining() const = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  ~FileSource() override { std::fclose(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(std::uint8_t* out, std::size_t size) override { return std::fread(out, 1, size, file_); }
  std::uint64_t remaining() const override {
    const long at = std::ftell(file_);
    const auto size = platform::open_file_size(file_);
    if (!size || at < 0 || *size < static_cast<std::uint64_t>(at)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return *size - static_cast<std::uint64_t>(at);
  }
  bool skip(std::uint64_t count) override {
    // Seek in steps that fit any long; a seek past the end succeeds and the
    // next read reports the truncation.
    while (count > 0) {
      auto step = std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max());
      if (std::fseek(file_, static_cast<long>(step), SEEK_CUR) != 0) return false;
      count -= step;
    }
    return true;
  }

 private:
  std::FILE* file_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t read(std::uint8_t* out, std::size_t size) override {
    auto n = std::min(size, bytes_.size() - pos_);
    if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool skip(std::uint64_t count) override {
    if (count > bytes_.size() - pos_) {
      pos_ = bytes_.size();
      return false;
    }
    pos_ += static_cast<std::size_t>(count);
    return true;
  }
  std::uint64_t remaining() const override { return bytes_.size() - pos_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_exact(ByteSource& in, std::uint8_t* out, std::size_t size) { return in.read(out, size) == size; }

std::uint32_t bytes_per_sample(const WavHeader& header) { return header.bits_per_sample / 8u; }

std::string unsupported_width(const WavHeader& header) {
  return (header.format == SampleFormat::Int ? "unsupported integer sample width of "
                                             : "unsupported floating-point sample width of ") +
         std::to_string(header.bits_per_sample) + " bits";
}

// Widths that the header may declare but whose samples cannot be decoded.
bool decodable(const WavHeader& header) {
  return header.format == SampleFormat::Int ? header.bits_per_sample <= 32 : header.bits_per_sample == 32;
}

Result<WavHeader> parse_fmt(ByteSource& in, std::uint32_t size) {
  if (size < 16) return fail("fmt chunk too short");
  std::uint8_t fmt[40] = {};
  auto take = std::min<std::uint32_t>(size, sizeof fmt);
  if (!read_exact(in, fmt, take)) return fail("unexpected end of file in the fmt chunk");
  // The rest of a longer chunk and the pad byte of an odd one.
  if (!in.skip(std::uint64_t{size} - take + (size & 1u))) {
    return fail("unexpected end of file in the fmt chunk");
  }

  WavHeader header;
  std::uint16_t tag = le16(fmt);
  header.channels = le16(fmt + 2);
  header.sample_rate = le32(fmt + 4);
  std::uint16_t block_align = le16(fmt + 12);
  header.bits_per_sample = le16(fmt + 14);
  if (tag == kFormatExtensible) {
    if (size < 40) return fail("WAVE_FORMAT_EXTENSIBLE fmt chunk too short");
    // The sub-format GUID begins with the plain format code.
    tag = le16(fmt + 24);
  }
  if (tag == kFormatPcm) {
    header.format = SampleFormat::Int;
  } else if (tag == kFormatFloat) {
    header.format = SampleFormat::Float;
  } else {
    return fail("unsupported WAV format tag " + std::to_string(tag));
  }

  if (header.channels == 0) return fail("the WAV file declares zero channels");
  if (header.bits_per_sample == 0) return fail("the WAV file declares zero bits per sample");
  std::uint16_t bits = header.bits_per_sample;
  if (bits % 8 != 0) return fail(unsupported_width(header));
  if (block_align != std::uint32_t{header.channels} * bytes_per_sample(header)) {
    return fail("inconsistent WAV header: block align " + std::to_string(block_align) + " for " +
                std::to_string(header.channels) + " channels of " + std::to_string(bits) + " bits");
  }
  return header;
}

// Reads up to the start of the samples: the source is then at the data.
Result<WavHeader> parse_header(ByteSource& in, const ReadRules& rules) {
  std::uint8_t riff[12];
  if (!read_exact(in, riff, sizeof riff) || std::memcmp(riff + 8, "WAVE", 4) != 0) return fail("not a RIFF/WAVE file");
  // What recorders write past 4 GB, and ffmpeg -rf64 always: its lengths live in another chunk.
  if (std::memcmp(riff, "RF64", 4) == 0) return fail("RF64 WAV files are not supported");
  if (std::memcmp(riff, "RIFF", 4) != 0) return fail("not a RIFF/WAVE file");
  std::optional<WavHeader> header;
  for (;;) {
    std::uint8_t chunk[8];
    if (!read_exact(in, chunk, sizeof chunk)) {
      return fail(header ? "no data chunk in the WAV file" : "no fmt chunk in the WAV file");
    }
    std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      auto parsed = parse_fmt(in, size);
      if (!parsed) return fail(parsed.error());
      header = *parsed;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!header) return fail("no fmt chunk before the data chunk");
      header->data_bytes = size;
      // Only a chunk whose samples the file cannot hold changes: the bytes
      // of a part sample past the last whole one are never read anyway.
      const std::uint64_t width = bytes_per_sample(*header);
      const std::uint64_t held = rules.data_to_file_end ? in.remaining() : size;
      if (held < size - size % width) {
        const std::uint64_t frame = header->channels * width;
        header->data_bytes = held - held % frame;
      }
      return *header;
    } else if (!in.skip(std::uint64_t{size} + (size & 1u))) {
      return fail(header ? "no data chunk in the WAV file" : "no fmt chunk in the WAV file");
    }
  }
}

// The n floats at p into `to`, as they are.
void decode_floats(const std::uint8_t* p, std::size_t n, float* to) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, p, 4 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bits = le32(p + 4 * i);
      std::memcpy(to + i, &bits, sizeof bits);
    }
  }
}

// Whether the magnitude of each of the n floats is within the (finite)
// limit. A float's magnitude bits order as its magnitude does, and NaN and
// the infinities order above every finite value; groups of a fixed size let
// the compiler check several at once.
bool floats_within(const float* x, std::size_t n, float limit) {
  auto magnitude_bits = [](float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<std::int32_t>(bits & 0x7FFFFFFFu);
  };
  const std::int32_t largest = magnitude_bits(limit);
  constexpr std::size_t kGroup = 16;
  std::int32_t beyond = 0;
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    std::int32_t group = 0;
    for (std::size_t k = 0; k < kGroup; ++k) group |= static_cast<std::int32_t>(magnitude_bits(x[i + k]) > largest);
    beyond |= group;
  }
  for (; i < n; ++i) beyond |= static_cast<std::int32_t>(magnitude_bits(x[i]) > largest);
  return beyond == 0;
}

std::string limit_broken_text(float value, std::uint64_t frame, float limit) {
  return fmt::format(
      "unusable sample value of {} at frame {} (expected finite values of magnitude up to {}, "
      "{:.0f} dB above full scale)",
      value, frame, limit, 20.0 * std::log10(limit));
}

// Decodes the n samples at p into `to`: integers divided by 2^(bits - 1),
// floats as they are.
void decode(const std::uint8_t* p, std::size_t n, const WavHeader& header, float* to) {
  if (header.format == SampleFormat::Float) {
    decode_floats(p, n, to);
    return;
  }
  const float scale = std::ldexp(1.0f, header.bits_per_sample - 1);
  auto each = [&](std::size_t width, auto value_at) {
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(value_at(p + width * i)) / scale;
  };
  switch (header.bits_per_sample) {
    case 8:
      each(1, [](const std::uint8_t* q) { return static_cast<std::int32_t>(q[0]) - 128; });
      break;
    case 16:
      each(2, [](const std::uint8_t* q) { return static_cast<std::int16_t>(le16(q)); });
      break;
    case 24:
      each(3, [](const std::uint8_t* q) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(q[0]) << 8 |
                                         static_cast<std::uint32_t>(q[1]) << 16 |
                                         static_cast<std::uint32_t>(q[2]) << 24) >>
               8;
      });
      break;
    default:
      each(4, [](const std::uint8_t* q) { return static_cast<std::int32_t>(le32(q)); });
      break;
  }
}

// Reads the header and every sample, handing the samples over block by
// block in file order: first `reserve` with the number of samples that the
// source can still hold, then `take` with each decoded block.
template <class Reserve, class Take>
Result<WavHeader> read_each_sample(ByteSource& in, const ReadRules& rules, Reserve& reserve, Take& take) {
  auto header = parse_header(in, rules);
  if (!header) return fail(header.error());
  const std::uint32_t width = bytes_per_sample(*header);
  const std::uint64_t count = header->data_bytes / width;
  // The header alone still gives a playing time; only reading a sample fails.
  if (count > 0 && !decodable(*header)) return fail(unsupported_width(*header));

  // Read in blocks, and reserve no more than the source still holds, so a
  // header that claims more than the file holds costs no more memory than
  // the file itself.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockSamples)) * width);
  std::vector<float> decoded(std::min<std::uint64_t>(count, kBlockSamples));
  reserve(*header, static_cast<std::size_t>(std::min(count, in.remaining() / width)));
  for (std::uint64_t done = 0; done < count;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kBlockSamples));
    if (!read_exact(in, block.data(), n * width)) {
      return fail("the WAV data chunk is shorter than its header says");
    }
    decode(block.data(), n, *header, decoded.data());
    // Checked while the block is at hand: no integer sample exceeds full scale.
    if (header->format == SampleFormat::Float && rules.float_limit &&
        !floats_within(decoded.data(), n, *rules.float_limit)) {
      const auto first =
          static_cast<std::size_t>(std::find_if(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n),
                                                [&](float x) { return !(std::fabs(x) <= *rules.float_limit); }) -
                                   decoded.begin());
      if (rules.limit_broken != nullptr) *rules.limit_broken = true;
      return fail(limit_broken_text(decoded[first], (done + first) / header->channels, *rules.float_limit));
    }
    take(decoded.data(), n, done);
    done += n;
  }
  return *header;
}

// The same, with a file too large for the memory failing the read.
template <class Reserve, class Take>
Result<WavHeader> read_samples(ByteSource& in, const ReadRules& rules, Reserve reserve, Take take) {
  return without_exceptions("not enough memory to read the WAV file",
                            [&] { return read_each_sample(in, rules, reserve, take); });
}

Result<WavHeader> parse_whole(ByteSource& in, std::vector<float>& samples, const ReadRules& rules) {
  samples.clear();
  return read_samples(
      in, rules, [&](const WavHeader&, std::size_t count) { samples.reserve(count); },
      [&](const float* block, std::size_t n, std::uint64_t) { samples.insert(samples.end(), block, block + n); });
}

Result<WavData> parse_whole(ByteSource& in, const ReadRules& rules) {
  WavData data;
  auto header = parse_whole(in, data.samples, rules);
  if (!header) return fail(header.error());
  data.header = *header;
  return data;
}

Result<std::unique_ptr<FileSource>> open_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return fail(os_error(errno));
  auto source = std::make_unique<FileSource>(file);
  // fopen accepts a folder; reading it would fail later with a vaguer text.
  if (platform::open_file_is_folder(file)) return fail(os_error(EISDIR));
  return source;
}

}  // namespace

Result<WavHeader> read_wav_header(const std::filesystem::path& path, const ReadRules& rules) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  return parse_header(**file, rules);
}

Result<WavHeader> read_sound_header(const std::filesystem::path& path, const ReadRules& rules) {
  auto header = read_wav_header(path, rules);
  // Only reading finds what the samples hold; a width that cannot be decoded
  // fails there at once.
  const bool read_through =
      header && (!decodable(*header) || (header->format == SampleFormat::Float && rules.float_limit));
  if (!read_through) return header;
  auto file = open_file(path);
  if (!file) return fail(file.error());
  return read_samples(
      **file, rules, [](const WavHeader&, std::size_t) {}, [](const float*, std::size_t, std::uint64_t) {});
}

Result<WavData> read_wav(const std::filesystem::path& path, const ReadRules& rules) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  return parse_whole(**file, rules);
}

Result<WavHeader> read_wav_into(const std::filesystem::path& path, std::vector<float>& samples,
                                const ReadRules& rules) {
  auto file = open_file(path);
  if (!file) return fail(file.error());
  return parse_whole(**file, samples, rules);
}

Result<WavHeader> read_wav_channels(const std::filesystem::path& path, std::vector<float>& left,
                                    std::vector<float>& right, const ReadRules& rules) {
  left.clear();
  right.clear();
  auto file = open_file(path);
  if (!file) return fail(file.error());
  std::size_t channels = 1;
  return read_samples(
      **file, rules,
      [&](const WavHeader& header, std::size_t count) {
        channels = header.channels;
        left.reserve(count / channels + 1);
        if (channels > 1) right.reserve(count / channels + 1);
      },
      [&](const float* block, std::size_t n, std::uint64_t first) {
        auto channel = static_cast<std::size_t>(first % channels);
        for (std::size_t i = 0; i < n; ++i) {
          if (channel == 0) left.push_back(block[i]);
          if (channel == 1) right.push_back(block[i]);
          if (++channel == channels) channel = 0;
        }
      });
}

Result<WavData> parse_wav(std::span<const std::byte> bytes, const ReadRules& rules) {
  MemorySource source(bytes);
  return parse_whole(source, rules);
}

Result<void> check_voice_sample_rate(const WavHeader& header) {
  constexpr std::uint32_t kLowest = 8000;
  constexpr std::uint32_t kHighest = 384000;
  if (header.sample_rate >= kLowest && header.sample_rate <= kHighest) return {};
  return fail("unsupported sample rate of " + std::to_string(header.sample_rate) + " Hz (expected " +
              std::to_string(kLowest) + " to " + std::to_string(kHighest) + " Hz)");
}

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  float scaled = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // conversion truncates toward zero
}

void encode_pcm16(std::span<const Frame> frames, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  for (const Frame& frame : frames) {
    for (float x : frame) {
      auto v = static_cast<std::uint16_t>(to_pcm16(x));
      out[n++] = static_cast<std::uint8_t>(v);
      out[n++] = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

Error too_many_frames(const std::filesystem::path& path) {
  return write_error(Error("too many frames for a WAV file"), path);
}

Result<void> write_wav_stereo16(const std::filesystem::path& path, std::span<const Frame> frames,
                                std::uint32_t sample_rate, const EncodePcm16& encode) {
  if (frames.size() > max_stereo16_frames) return fail(too_many_frames(path));
  const std::uint64_t data_bytes = std::uint64_t{frames.size()} * 4;

  auto file = platform::AtomicFile::create(path);
  if (!file) return fail(write_error(file.error(), path));

  std::uint8_t header[44];
  std::size_t at = 0;
  auto put16 = [&header, &at](std::uint32_t v) {
    header[at++] = static_cast<std::uint8_t>(v);
    header[at++] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFFu);
    put16(v >> 16);
  };
  auto tag = [&header, &at](const char* id) {
    std::memcpy(header + at, id, 4);
    at += 4;
  };
  tag("RIFF");
  put32(static_cast<std::uint32_t>(36 + data_bytes));
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(kFormatPcm);
  put16(2);
  put32(sample_rate);
  put32(sample_rate * 4u);
  put16(4);
  put16(16);
  tag("data");
  put32(static_cast<std::uint32_t>(data_bytes));
  if (auto written = file->write(std::as_bytes(std::span(header))); !written)
    return fail(write_error(written.error(), path));

  // Large blocks: few system calls, and work enough to share between threads.
  constexpr std::size_t kBlockFrames = 1 << 20;
  std::vector<std::uint8_t> block(std::min(frames.size(), kBlockFrames) * 4);
  for (std::size_t start = 0; start < frames.size(); start += kBlockFrames) {
    const auto part = frames.subspan(start, std::min(frames.size() - start, kBlockFrames));
    const auto bytes = std::span(block).first(part.size() * 4);
    encode(part, bytes);
    if (auto written = file->write(std::as_bytes(bytes)); !written) return fail(write_error(written.error(), path));
  }
  if (auto committed = file->commit(); !committed) return fail(write_error(committed.error(), path));
  return {};
}

}  // namespace krn::audio
