/*
 * Builds RIFF/WAVE bytes from a WavLayout: pcm_wav and float_wav encode samples little-endian into
 * a data string, then wav_with_data wraps it in a fmt chunk, optional extra chunks and a data
 * chunk, under a RIFF header sized from the finished body.
 */
#include "wav_fixture.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace krn::test {
namespace {

// Appends the low `bytes` bytes of value little-endian, dropping the rest; 0x1234 with 2 gives 34
// 12.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_chunk(std::string& out, const WavChunk& chunk) {
  out += chunk.id;
  put(out, chunk.body.size(), 4);
  out += chunk.body;
  // Chunks start on even offsets, so an odd body gets a pad byte the size field leaves out.
  if (chunk.body.size() % 2 == 1) out.push_back('\0');
}

}  // namespace

std::string wav_with_data(const WavLayout& layout, const std::string& data) {
  std::string fmt;
  put(fmt, layout.format_tag, 2);
  put(fmt, layout.channels, 2);
  put(fmt, layout.sample_rate, 4);
  // Two 16-bit channels give align 4, so at 24000 Hz the byte rate is 96000.
  std::uint32_t align = layout.block_align.value_or(static_cast<std::uint16_t>(layout.channels * (layout.bits / 8)));
  put(fmt, std::uint64_t{layout.sample_rate} * align, 4);
  put(fmt, align, 2);
  put(fmt, layout.bits, 2);
  // Only the extensible tag adds the extension; its channel mask is 3 for two channels and 4
  // otherwise.
  if (layout.format_tag == 0xFFFE) {
    put(fmt, 22, 2);                            // extension size
    put(fmt, layout.bits, 2);                   // valid bits
    put(fmt, layout.channels == 2 ? 3 : 4, 4);  // channel mask
    put(fmt, layout.sub_format, 2);
    // The rest of the KSDATAFORMAT_SUBTYPE GUID.
    const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(tail), sizeof tail);
  }

  std::string body = "WAVE";
  for (const auto& chunk : layout.before_fmt) put_chunk(body, chunk);
  if (!layout.omit_fmt) put_chunk(body, {"fmt ", fmt});
  for (const auto& chunk : layout.before_data) put_chunk(body, chunk);
  if (!layout.omit_data) {
    body += "data";
    // An overridden data_size lets the declared length differ from the bytes written.
    put(body, layout.data_size.value_or(static_cast<std::uint32_t>(data.size())), 4);
    body += data;
    if (data.size() % 2 == 1) body.push_back('\0');
  }
  std::string file = "RIFF";
  // Counts everything after this field, starting with the WAVE tag.
  put(file, body.size(), 4);
  return file + body;
}

std::string pcm_wav(const WavLayout& layout, std::span<const std::int32_t> samples) {
  std::string data;
  int width = layout.bits / 8;
  for (std::int32_t s : samples) {
    // 8-bit PCM is unsigned, so -128..127 becomes 0..255; wider samples are sign-extended, and -1
    // at 16 bits is written FF FF.
    std::uint64_t v = layout.bits == 8 ? static_cast<std::uint64_t>(s + 128)
                                       : static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
    put(data, v, width);
  }
  return wav_with_data(layout, data);
}

std::string float_wav(const WavLayout& layout, std::span<const float> samples) {
  std::string data;
  for (float s : samples) {
    std::uint32_t bits;
    // Copies the float's bit pattern unchanged, without converting its value.
    std::memcpy(&bits, &s, sizeof bits);
    put(data, bits, 4);
  }
  return wav_with_data(layout, data);
}

std::vector<std::int32_t> to_int16(std::span<const float> samples) {
  std::vector<std::int32_t> out;
  out.reserve(samples.size());
  // 0.5 gives lround(16383.5) = 16384; nothing clamps values beyond ±1.
  for (float s : samples) out.push_back(static_cast<std::int32_t>(std::lround(s * 32767.0)));
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<UnusableFloat> unusable_floats() {
  const float inf = std::numeric_limits<float>::infinity();
  return {{"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
          {"plus_inf", inf, "inf"},
          {"minus_inf", -inf, "-inf"},
          {"huge", 1e30f, "1e+30"}};
}

std::string unusable_sample_reason(const std::string& text, std::uint64_t frame) {
  return "unusable sample value of " + text + " at frame " + std::to_string(frame) +
         " (expected finite values of magnitude up to 1000, 60 dB above full scale)";
}

}  // namespace krn::test
