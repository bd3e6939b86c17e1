/*
 * Exercises the WAV reader and writer. The inputs are hand-built byte layouts from the test
 * fixture and files that libsndfile writes and reads back. The reader is checked both on in-memory
 * bytes and through each file entry point, and these must agree on samples, header fields and
 * exact error messages. ReadRules changes two behaviours under test: data_to_file_end trims an
 * overlong data chunk to whole frames at the end of the file, and float_limit with limit_broken
 * refuses the first float sample that is out of range or not finite. The writer tests check
 * to_pcm16 truncation, the exact 44-byte canonical header, and that a failed write leaves the old
 * file whole.
 */
#include "krn/audio/wav.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "wav_fixture.hpp"
#include "krn/platform/atomic_file.hpp"

namespace krn::audio {
namespace {

using test::WavLayout;

// Wraps the string's bytes in a byte span; the default ReadRules are the strict ones.
Result<WavData> parse(const std::string& bytes, const ReadRules& rules = {}) {
  return parse_wav(std::as_bytes(std::span(bytes.data(), bytes.size())), rules);
}

// Reads the whole file as raw bytes; if the file cannot be opened the result is empty.
std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WavReader, DecodesEveryWidth) {
  struct Case {
    std::uint16_t bits;
    std::vector<std::int32_t> values;
    std::vector<float> expected;
  };
  // Each expected value is the integer divided by 2^(bits-1). For 32 bits the maximum 2147483647 /
  // 2147483648 rounds to exactly 1.0f in float, while the 16-bit maximum stays just below 1.
  const std::vector<Case> cases = {
      {8, {-128, 0, 127, 64}, {-1.0f, 0.0f, 127.0f / 128, 0.5f}},
      {16, {-32768, 0, 32767, -16384}, {-1.0f, 0.0f, 32767.0f / 32768, -0.5f}},
      {24, {-8388608, 1, 8388607, 4194304}, {-1.0f, 1.0f / 8388608, 8388607.0f / 8388608, 0.5f}},
      {32,
       {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(), -1073741824},
       {-1.0f, 0.0f, 1.0f, -0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    WavLayout layout;
    layout.bits = c.bits;
    auto wav = parse(test::pcm_wav(layout, c.values));
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->header.format, SampleFormat::Int);
    EXPECT_EQ(wav->header.bits_per_sample, c.bits);
    EXPECT_EQ(wav->samples, c.expected);

    // The extensible header must decode to the same floats as the plain tag.
    layout.format_tag = 0xFFFE;  // the same samples behind the extensible header
    auto extensible = parse(test::pcm_wav(layout, c.values));
    ASSERT_TRUE(extensible) << extensible.error().message();
    EXPECT_EQ(extensible->samples, c.expected);
  }
}

TEST(WavReader, FloatPlainAndExtensible) {
  // Neither -1.5 nor 1e-7 is clamped or flushed: float samples are returned as stored. The
  // expected data_bytes of 16 is 4 samples × 4 bytes.
  const std::vector<float> values = {0.25f, -1.5f, 0.0f, 1e-7f};
  for (std::uint16_t tag : {std::uint16_t{3}, std::uint16_t{0xFFFE}}) {
    WavLayout layout;
    layout.format_tag = tag;
    layout.sub_format = 3;
    layout.bits = 32;
    layout.channels = 2;
    layout.sample_rate = 44100;
    auto wav = parse(test::float_wav(layout, values));
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->header.format, SampleFormat::Float);
    EXPECT_EQ(wav->header.channels, 2);
    EXPECT_EQ(wav->header.sample_rate, 44100u);
    EXPECT_EQ(wav->header.data_bytes, 16u);
    EXPECT_EQ(wav->samples, values);
  }
}

TEST(WavReader, SkipsUnknownChunksWithPadding) {
  WavLayout layout;
  // The bodies "odd" (3 bytes), seven x's and "INFOabcde" (9 bytes) have odd lengths, so each is
  // followed by a pad byte that the reader must skip to find the next chunk header.
  layout.before_fmt = {{"JUNK", "odd"}, {"bext", std::string(7, 'x')}};
  layout.before_data = {{"LIST", "INFOabcde"}, {"fact", "1234"}};
  const std::vector<std::int32_t> values = {1000, -1000, 3};  // odd data size padded as well
  layout.bits = 8;
  // At 8 bits the three samples give a 3-byte data chunk, an odd size; 1 decodes to 1/128.
  auto wav = parse(test::pcm_wav(layout, {std::vector<std::int32_t>{1, -1, 3}}));
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_EQ(wav->samples, (std::vector<float>{1.0f / 128, -1.0f / 128, 3.0f / 128}));
  // The same extra chunks, now in front of 16-bit data.
  layout.bits = 16;
  wav = parse(test::pcm_wav(layout, values));
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_EQ(wav->samples.size(), 3u);
}

TEST(WavReader, RefusesBrokenFiles) {
  const std::vector<std::int32_t> four = {1, 2, 3, 4};
  // Builds the four-sample file from a default layout after the given change, so each case below
  // differs from a valid file in one respect.
  auto with = [&](auto change) {
    WavLayout layout;
    change(layout);
    return test::pcm_wav(layout, four);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a RIFF/WAVE file"},
      {"not riff", "RIFX\0\0\0\0WAVE", "not a RIFF/WAVE file"},
      {"rf64", std::string("RF64\xFF\xFF\xFF\xFFWAVE", 12) + with([](WavLayout&) {}).substr(12),
       "RF64 WAV files are not supported"},
      {"zero channels", with([](WavLayout& l) {
         l.channels = 0;
         l.block_align = 0;
       }),
       "the WAV file declares zero channels"},
      {"zero bits", with([](WavLayout& l) {
         l.bits = 0;
         // 2 bytes per sample for one channel, so the message names the zero width rather than the
         // block alignment.
         l.block_align = 2;
       }),
       "the WAV file declares zero bits per sample"},
      {"12 bits", with([](WavLayout& l) {
         l.bits = 12;
         // 12 bits occupy 2 bytes per sample, so block_align 2 is consistent and the width is what
         // gets refused.
         l.block_align = 2;
       }),
       "unsupported integer sample width of 12 bits"},
      {"40 bits", with([](WavLayout& l) { l.bits = 40; }), "unsupported integer sample width of 40 bits"},
      {"64-bit float", with([](WavLayout& l) {
         // Tag 3 is IEEE float; only 32-bit float is decoded.
         l.format_tag = 3;
         l.bits = 64;
       }),
       "unsupported floating-point sample width of 64 bits"},
      {"mu-law", with([](WavLayout& l) {
         l.format_tag = 7;
         l.bits = 8;
       }),
       "unsupported WAV format tag 7"},
      {"extensible adpcm", with([](WavLayout& l) {
         l.format_tag = 0xFFFE;
         // For the extensible tag the message names the sub-format, 2, as the format tag.
         l.sub_format = 2;
       }),
       "unsupported WAV format tag 2"},
      {"block align", with([](WavLayout& l) { l.block_align = 3; }),
       "inconsistent WAV header: block align 3 for 1 channels of 16 bits"},
      {"no fmt", with([](WavLayout& l) { l.omit_fmt = true; }), "no fmt chunk before the data chunk"},
      {"no fmt at all", with([](WavLayout& l) {
         l.omit_fmt = true;
         l.omit_data = true;
       }),
       "no fmt chunk in the WAV file"},
      {"no data", with([](WavLayout& l) { l.omit_data = true; }), "no data chunk in the WAV file"},
      {"short data", with([](WavLayout& l) { l.data_size = 100; }),
       "the WAV data chunk is shorter than its header says"},
      {"short fmt",
       test::wav_with_data(
           [] {
             WavLayout l;
             l.omit_fmt = true;
             // A "fmt " chunk with a 3-byte body, too short to hold the fields of a format chunk.
             l.before_fmt = {{"fmt ", "abc"}};
             return l;
           }(),
           ""),
       "fmt chunk too short"},
  };
  for (const auto& c : cases) {
    auto wav = parse(c.bytes);
    ASSERT_FALSE(wav) << c.name;
    EXPECT_EQ(wav.error().message(), c.message) << c.name;
  }

  // Every prefix of a good file is an error, never a crash.
  WavLayout extensible;
  extensible.format_tag = 0xFFFE;
  std::string whole = test::pcm_wav(extensible, four);
  // Covers lengths 0 through size-1; each one cuts some chunk short and must yield an error.
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(parse(whole.substr(0, n))) << n;
}

TEST(WavReader, HeaderOnlyAndFileErrors) {
  test::TempDir dir("krn_wav_header");
  WavLayout layout;
  layout.channels = 2;
  layout.sample_rate = 48000;
  // 4 bytes per frame (2 channels × 16 bits) × 48000 frames × 3 s = 576000, while the file holds
  // only 4 bytes of samples.
  layout.data_size = 4 * 48000 * 3;  // claims 3 s that the file does not hold
  test::write_file(dir / "claims.wav", test::pcm_wav(layout, {std::vector<std::int32_t>{1, 2}}));

  // Reading only the header accepts the declared size; the shortage is found only when the samples
  // are read.
  auto header = read_wav_header(dir / "claims.wav");
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->data_bytes, 4u * 48000 * 3);
  EXPECT_EQ(header->channels, 2);
  EXPECT_EQ(read_wav(dir / "claims.wav").error().message(), "the WAV data chunk is shorter than its header says");

  // OS errors are reported as the system text followed by the errno, for example "(os error 2)".
  EXPECT_EQ(read_wav(dir / "missing.wav").error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_wav_header(dir.path()).error().message(), "Is a directory (os error 21)");
}

// Sound files whose data chunk claims more than the file holds: under the
// data_to_file_end rule they end at the end of the file, in whole frames, by
// every way of reading them; the strict rule refuses their samples.
TEST(WavReader, DataChunkLongerThanTheFileEndsAtTheFileEnd) {
  struct Layout {
    std::string name;
    std::uint16_t format_tag, channels, bits;
  };
  // Format tag 1 is integer PCM and 3 is float.
  const std::vector<Layout> layouts = {
      {"mono 16-bit", 1, 1, 16}, {"stereo 16-bit", 1, 2, 16}, {"stereo 24-bit", 1, 2, 24},
      {"mono 8-bit", 1, 1, 8},   {"stereo float", 3, 2, 32},
  };
  struct Claim {
    std::uint32_t data_size;
    std::size_t tail_bytes;  // bytes after the whole frames, short of one more (even: no pad byte)
  };
  // The declared sizes sit at the top of the signed and unsigned 32-bit ranges, far beyond the
  // file. The tails are the leftover bytes of a partial frame.
  const std::vector<Claim> claims = {{0x7FFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 2}, {0x7FFFFFFFu, 6}};
  test::TempDir dir("krn_wav_claims");
  const std::size_t frames = 300;
  ReadRules lenient;
  lenient.data_to_file_end = true;
  for (const Layout& l : layouts) {
    for (const Claim& claim : claims) {
      SCOPED_TRACE(l.name + " claiming " + std::to_string(claim.data_size) + " with a tail of " +
                   std::to_string(claim.tail_bytes));
      const std::size_t width = l.bits / 8u;
      // A tail of a whole frame or more would add a frame, so it is skipped. Mono 16-bit (2-byte
      // frames) keeps only tail 0, while stereo 16-bit (4-byte frames) also keeps tail 2.
      if (claim.tail_bytes >= l.channels * width) continue;
      WavLayout layout;
      layout.format_tag = l.format_tag;
      layout.channels = l.channels;
      layout.bits = l.bits;
      layout.sample_rate = 8000;
      std::string data;
      std::vector<float> expected;
      for (std::size_t i = 0; i < frames * l.channels; ++i) {
        // value runs from -50 to 49 and repeats every 100 samples.
        const auto value = static_cast<std::int32_t>(i % 100) - 50;  // small enough for 8 bits
        const float x = static_cast<float>(value) / 128.0f;
        // Floats are stored as value / 128. Integers decode to value / 2^(bits-1), so -50 at 16
        // bits is -50 / 32768.
        expected.push_back(l.format_tag == 3 ? x : static_cast<float>(value) / std::ldexp(1.0f, l.bits - 1));
        std::uint64_t bits = 0;
        if (l.format_tag == 3) {
          std::uint32_t b;
          std::memcpy(&b, &x, sizeof b);
          bits = b;
        } else {
          // 8-bit WAV samples are unsigned with an offset of 128. Wider ones are two's complement,
          // and the loop below writes their low width bytes little-endian.
          bits = l.bits == 8 ? static_cast<std::uint64_t>(value + 128) : static_cast<std::uint64_t>(value);
        }
        for (std::size_t k = 0; k < width; ++k) data.push_back(static_cast<char>(bits >> (8 * k)));
      }
      // The tail bytes form a partial frame and must not show up in any of the samples.
      data.append(claim.tail_bytes, '\x7f');
      layout.data_size = claim.data_size;
      test::write_file(dir / "claims.wav", test::wav_with_data(layout, data));

      auto header = read_wav_header(dir / "claims.wav", lenient);
      ASSERT_TRUE(header) << header.error().message();
      // The lenient rule trims to whole frames, for example 300 × 2 × 3 = 1800 bytes for stereo
      // 24-bit.
      EXPECT_EQ(header->data_bytes, frames * l.channels * width);
      EXPECT_EQ(read_wav_header(dir / "claims.wav")->data_bytes, claim.data_size);  // strict: as declared

      auto wav = read_wav(dir / "claims.wav", lenient);
      ASSERT_TRUE(wav) << wav.error().message();
      EXPECT_EQ(wav->samples, expected);
      std::vector<float> into;
      ASSERT_TRUE(read_wav_into(dir / "claims.wav", into, lenient));
      EXPECT_EQ(into, expected);
      std::vector<float> left, right;
      ASSERT_TRUE(read_wav_channels(dir / "claims.wav", left, right, lenient));
      EXPECT_EQ(left.size(), frames);
      // With a mono file, right stays empty.
      EXPECT_EQ(right.size(), l.channels > 1 ? frames : 0u);
      auto sound = read_sound_header(dir / "claims.wav", lenient);
      ASSERT_TRUE(sound) << sound.error().message();
      EXPECT_EQ(sound->data_bytes, header->data_bytes);
      const std::string bytes = read_file_bytes(dir / "claims.wav");
      auto parsed = parse(bytes, lenient);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->samples, expected);

      // Without data_to_file_end the same file fails on any read of its samples.
      EXPECT_EQ(read_wav(dir / "claims.wav").error().message(), "the WAV data chunk is shorter than its header says");
      EXPECT_EQ(read_wav_into(dir / "claims.wav", into).error().message(),
                "the WAV data chunk is shorter than its header says");
    }
  }
}

// A data chunk within the file is read as it declares under either rule,
// chunks after it included.
TEST(WavReader, DataChunkWithinTheFileIsReadAsDeclared) {
  WavLayout layout;
  const std::vector<std::int32_t> samples = {100, -200, 300, -400};
  // 4 bytes are two 16-bit samples. The lenient rule leaves this size alone, because it changes
  // only a size that reaches past the end of the file.
  layout.data_size = 4;  // two of the four samples; the rest is another chunk's business
  ReadRules lenient;
  lenient.data_to_file_end = true;
  for (const ReadRules& rules : {ReadRules{}, lenient}) {
    auto wav = parse(test::pcm_wav(layout, samples), rules);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->header.data_bytes, 4u);
    EXPECT_EQ(wav->samples, (std::vector<float>{100.0f / 32768, -200.0f / 32768}));
  }
  // A declared part sample that the file lacks is never read: as declared.
  layout.data_size = 9;
  for (const ReadRules& rules : {ReadRules{}, lenient}) {
    auto wav = parse(test::pcm_wav(layout, samples), rules);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->header.data_bytes, 9u);
    EXPECT_EQ(wav->samples.size(), 4u);
  }
}

// Float samples beyond the limit, or not finite, fail the read with the
// first one named, and the caller learns why; values up to the limit are
// read as they are, over full scale included.
TEST(WavReader, FloatLimitRefusesTheFirstUnusableSample) {
  struct Case {
    float value;
    std::string text;  // empty when the value is read
  };
  // -1000.5 is over the limit and refused. ±1000 sits exactly on the limit and 4.0 is over full
  // scale, and all three are read.
  std::vector<Case> cases = {{-1000.5f, "-1000.5"}, {1000.0f, ""}, {-1000.0f, ""}, {4.0f, ""}};
  // Adds the non-finite values from the fixture, each with the text its error message uses.
  for (const auto& unusable : test::unusable_floats()) cases.push_back({unusable.value, unusable.text});
  WavLayout layout;
  layout.format_tag = 3;
  layout.bits = 32;
  layout.channels = 2;
  test::TempDir dir("krn_wav_limit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // 20000 frames, more than one block of the reader; the value in the right
    // channel of frame 12345.
    std::vector<float> samples(2 * 20000, 0.25f);
    // Interleaved stereo index 2·12345 + 1 is the right channel of frame 12345, the frame the
    // message must name.
    samples[2 * 12345 + 1] = c.value;
    // Index 30000 is the left channel of frame 15000; the reader stops at the first bad sample,
    // not at this one.
    samples[2 * 15000] = c.value;  // a later one is not the one named
    test::write_file(dir / "f.wav", test::float_wav(layout, samples));
    bool broken = false;
    ReadRules rules;
    rules.float_limit = 1000.0f;
    rules.limit_broken = &broken;
    std::vector<float> left, right, into;
    // Index 0 reads only the header; indices 1 to 3 decode samples.
    const std::vector<Result<WavHeader>> reads = {
        read_wav_header(dir / "f.wav", rules), read_sound_header(dir / "f.wav", rules),
        read_wav_into(dir / "f.wav", into, rules), read_wav_channels(dir / "f.wav", left, right, rules)};
    if (c.text.empty()) {
      for (const auto& read : reads) EXPECT_TRUE(read) << read.error().message();
      EXPECT_EQ(into, samples);
      EXPECT_FALSE(broken);
      continue;
    }
    EXPECT_TRUE(reads[0]);  // the header alone reads no sample
    const std::string message = test::unusable_sample_reason(c.text, 12345);
    for (std::size_t k = 1; k < reads.size(); ++k) {
      ASSERT_FALSE(reads[k]) << k;
      EXPECT_EQ(reads[k].error().message(), message) << k;
    }
    EXPECT_TRUE(broken);

    // Without a limit the samples are read as they are.
    auto plain = read_wav(dir / "f.wav");
    ASSERT_TRUE(plain) << plain.error().message();
    // Compares bits instead of floats, because NaN never compares equal to itself.
    EXPECT_EQ(std::memcmp(plain->samples.data(), samples.data(), samples.size() * sizeof(float)), 0);
  }
}

// Integer samples never exceed full scale: a limit reads them as always, and
// read_sound_header reads no further than their header.
TEST(WavReader, FloatLimitLeavesIntegerFilesAlone) {
  WavLayout layout;
  layout.bits = 32;
  const std::vector<std::int32_t> samples = {std::numeric_limits<std::int32_t>::min(), 0,
                                             std::numeric_limits<std::int32_t>::max()};
  bool broken = false;
  ReadRules rules;
  // The limit applies only to float files, so integers at full scale still pass.
  rules.float_limit = 0.5f;  // below full scale: still no integer is refused
  rules.limit_broken = &broken;
  auto wav = parse(test::pcm_wav(layout, samples), rules);
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_EQ(wav->samples, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
  EXPECT_FALSE(broken);

  test::TempDir dir("krn_wav_limit_int");
  // 1000 bytes are declared while the three 32-bit samples take 12; read_sound_header still
  // succeeds.
  layout.data_size = 1000;  // short, which only a read of the samples would find
  test::write_file(dir / "short.wav", test::pcm_wav(layout, samples));
  auto header = read_sound_header(dir / "short.wav", rules);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->data_bytes, 1000u);
}

// A width that no sample can be decoded at still has a header: only reading
// a sample fails (read_sound_header reads), so an empty data chunk reads as
// no samples.
TEST(WavReader, UndecodableWidthsKeepTheirHeader) {
  struct Case {
    std::uint16_t format_tag;
    std::uint16_t bits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, 40, "unsupported integer sample width of 40 bits"},
      {3, 64, "unsupported floating-point sample width of 64 bits"},
      {0xFFFE, 64, "unsupported integer sample width of 64 bits"},
  };
  test::TempDir dir("krn_wav_widths");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    WavLayout layout;
    layout.format_tag = c.format_tag;
    layout.channels = 2;
    layout.bits = c.bits;
    const std::size_t width = c.bits / 8u;
    // 4 frames × 2 channels × width bytes: 40 bytes at 40 bits, 64 bytes at 64 bits.
    const std::string data(4 * 2 * width, '\1');
    test::write_file(dir / "wide.wav", test::wav_with_data(layout, data));
    auto header = read_wav_header(dir / "wide.wav");
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->bits_per_sample, c.bits);
    EXPECT_EQ(header->data_bytes, 4u * 2 * width);
    auto wav = read_wav(dir / "wide.wav");
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error().message(), c.message);
    // What a mix measures fails as its reading would.
    auto sound = read_sound_header(dir / "wide.wav", {});
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error().message(), c.message);

    // With no sample to decode, the unsupported width raises no error.
    auto empty = parse(test::wav_with_data(layout, ""));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->samples.empty());
  }
}

TEST(WavWriter, Pcm16Conversion) {
  // Samples are scaled by 32767, truncated toward zero and clamped to the int16 range.
  EXPECT_EQ(to_pcm16(0.0f), 0);
  EXPECT_EQ(to_pcm16(1.0f), 32767);
  // -1.0 gives -32767, but -2.0 clamps to -32768, the type's minimum.
  EXPECT_EQ(to_pcm16(-1.0f), -32767);
  EXPECT_EQ(to_pcm16(2.0f), 32767);
  EXPECT_EQ(to_pcm16(-2.0f), -32768);
  EXPECT_EQ(to_pcm16(0.99999f), 32766);    // 32766.67 truncated
  EXPECT_EQ(to_pcm16(-0.99999f), -32766);  // toward zero
  // NaN becomes 0, and infinities clamp like any other value out of range.
  EXPECT_EQ(to_pcm16(std::nanf("")), 0);
  EXPECT_EQ(to_pcm16(std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(to_pcm16(-std::numeric_limits<float>::infinity()), -32768);
}

TEST(WavWriter, CanonicalHeaderReadBackBySndfile) {
  test::TempDir dir("krn_wav_write");
  // 0.5 × 32767 = 16383.5 truncates to 16383, and 0.25 gives 8191.75, which becomes 8191.
  const std::vector<Frame> frames = {{0.5f, -0.5f}, {1.0f, -1.0f}, {0.0f, 0.25f}};
  auto path = dir / "out.wav";
  // A longer file already at the path; the 56-byte size checked below shows that none of its tail
  // survives.
  test::write_file(path, "an older, longer file that must be replaced entirely");
  ASSERT_TRUE(write_wav_stereo16(path, frames, 48000));

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // RIFF size 48 = 56 − 8, fmt size 16, tag 1, 2 channels, rate 0xBB80 = 48000, byte rate 0x2EE00
  // = 192000 (48000 × 4), block align 4, 16 bits, and data size 12 (3 frames × 4 bytes).
  const unsigned char header[44] = {'R',  'I', 'F', 'F', 48, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                    ' ',  16,  0,   0,   0,  1, 0,   2,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE,
                                    0x02, 0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  12,   0,   0,   0};
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(std::memcmp(bytes.data(), header, 44), 0);

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> got(6);
  EXPECT_EQ(sf_read_short(file, got.data(), 6), 6);
  sf_close(file);
  EXPECT_EQ(got, (std::vector<short>{16383, -16383, 32767, -32767, 0, 8191}));

  // The parent directories do not exist, so the error line carries the path and the OS text.
  EXPECT_EQ(write_wav_stereo16(dir / "no" / "such" / "x.wav", frames, 48000).error().one_line(),
            "ファイルを書き込めません: " + (dir / "no" / "such" / "x.wav").string() +
                ": No such file or directory (os error 2)");
}

// The disk fills after the header: the old file stays whole, no part of the
// new one is left under any name.
TEST(WavWriter, FailedWriteLeavesTheOldFileAndNoPart) {
  test::TempDir dir("krn_wav_full");
  const std::vector<Frame> frames(50000, Frame{0.5f, -0.5f});
  auto path = dir / "voice_0001.wav";
  test::write_file(path, "old");
  // The hook lets a write at offset 0 through and fails every later one with ENOSPC.
  platform::set_write_fault_for_tests([](std::size_t so_far) { return so_far > 0 ? ENOSPC : 0; });
  auto written = write_wav_stereo16(path, frames, 48000);
  // The hook is removed before any ASSERT can end the test early, so later tests never inherit the
  // fault.
  platform::set_write_fault_for_tests(nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(), "ファイルを書き込めません: " + path.string() + ": " + os_error_text(ENOSPC));
  std::vector<std::string> names;
  // Lists the directory to show that only the original name is left, with no second file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"voice_0001.wav"});
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "old");
}

// Files written by libsndfile in every layout that engines send read back
// with the same samples.
TEST(WavReader, AgreesWithSndfile) {
  struct Case {
    int format;
    int channels;
  };
  const std::vector<Case> cases = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},   {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1},   {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},    {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 3}, {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1},
  };
  test::TempDir dir("krn_wav_sndfile");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto path = dir / "in.wav";
    const int frames = 500;
    std::vector<int> written(static_cast<std::size_t>(frames * c.channels));
    for (std::size_t i = 0; i < written.size(); ++i) {
      // Values that every width holds exactly once scaled to it.
      written[i] = static_cast<int>((i * 2654435761u) & 0xFF000000u) ^ (i % 2 ? 0x80000000 : 0);
    }
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = c.channels;
    info.format = c.format;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_int(out, written.data(), static_cast<sf_count_t>(written.size())),
              static_cast<sf_count_t>(written.size()));
    sf_close(out);

    SF_INFO back{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &back);
    ASSERT_NE(in, nullptr);
    std::vector<float> expected(written.size());
    // Normalising makes libsndfile return floats scaled the way this reader scales them, so the
    // two can be compared exactly.
    sf_command(in, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    ASSERT_EQ(sf_read_float(in, expected.data(), static_cast<sf_count_t>(expected.size())),
              static_cast<sf_count_t>(expected.size()));
    sf_close(in);

    auto wav = read_wav(path);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(wav->header.channels, c.channels);
    EXPECT_EQ(wav->header.sample_rate, 22050u);
    ASSERT_EQ(wav->samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Exact equality per sample; ASSERT stops at the first mismatch instead of reporting
      // thousands.
      ASSERT_EQ(wav->samples[i], expected[i]) << i;
    }
  }
}

}  // namespace
}  // namespace krn::audio
