// The processed bytes of fixed lines, pinned by their SHA-256: any change to
// the arithmetic of the line processing shows here, however small.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_config.hpp"
#include "krn/audio/processor.hpp"
#include "sha256.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace krn::audio {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(test::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(test::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Around the length at which the padding needs a second block.
  EXPECT_EQ(test::sha256_hex(std::string(55, 'x')), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072");
  EXPECT_EQ(test::sha256_hex(std::string(56, 'x')), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e");
  EXPECT_EQ(test::sha256_hex(std::string(64, 'x')), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c");
  EXPECT_EQ(test::sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// Speech-like 16-bit samples from integers only, so the input bytes do not
// depend on the machine's maths library: two triangle waves and a noise burst.
std::vector<std::int32_t> fixture_samples(std::size_t n, std::uint32_t seed) {
  std::vector<std::int32_t> out(n);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    const auto tri = [i](std::int64_t period, std::int64_t level) {
      const std::int64_t phase = static_cast<std::int64_t>(i) % period;
      return (phase < period / 2 ? phase : period - phase) * 4 * level / period - level;
    };
    state = state * 1664525u + 1013904223u;
    const std::int64_t noise = (i / 2000) % 3 == 1 ? static_cast<std::int64_t>(state >> 20) - 2048 : 0;
    out[i] = static_cast<std::int32_t>(tri(109, 9000) + tri(23, 2500) + noise);
  }
  return out;
}

core::Cast cast_at(double pan, double distance) {
  core::Cast cast;
  cast.role = "A";
  cast.engine = "voicevox";
  cast.pan = pan;
  cast.distance = distance;
  return cast;
}

// Lines at 24 kHz into 48 kHz, with early reflections and late reverb; the
// first line again after the others, so that what is kept between lines
// cannot change a later one.
TEST(GoldenLine, ProcessedBytesAreUnchanged) {
  test::TempDir dir("krn_golden_line");
  test::WavLayout layout;
  layout.sample_rate = 24000;
  test::write_file(dir / "short.wav", test::pcm_wav(layout, fixture_samples(21000, 7)));
  test::write_file(dir / "long.wav", test::pcm_wav(layout, fixture_samples(52000, 11)));

  auto config = test_audio_config();
  config.reverb_wet = 0.3;
  AudioProcessor processor(config);
  core::SceneSettings hall;
  hall.room_size = 0.35;
  const std::vector<RoomAcoustics> rooms{processor.room_acoustics({}, config.room_size),
                                         processor.room_acoustics(hall, 0.0)};
  ASSERT_TRUE(processor.prebuild_impulse_responses(rooms));

  struct Case {
    const char* input;
    core::Cast cast;
    core::SceneSettings scene;
    const char* sha256;
  };
  const Case cases[] = {
      {"short.wav", cast_at(20, 1.5), {}, "99641cf897b3365b6a7b15a0da800522af743f11c2e37ac9234b9318937d5bcb"},
      {"long.wav", cast_at(-35, 3.0), hall, "457d69efaae30fbcfed01b54545cb1e9d64d7195b78a4402f044c11da5dd060d"},
      {"short.wav", cast_at(20, 1.5), {}, "99641cf897b3365b6a7b15a0da800522af743f11c2e37ac9234b9318937d5bcb"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const auto output = dir / ("out" + std::to_string(i) + ".wav");
    auto frames = processor.process_line(dir / c.input, output, c.cast, c.scene);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(test::sha256_file(output), c.sha256);
  }
}

}  // namespace
}  // namespace krn::audio
