/*
 * Drives AudioProcessor end to end. Each test writes a small WAV into its own temporary directory
 * with the fixture helpers and runs process_line, which turns the input into a stereo 48 kHz
 * 16-bit file; the test then reads that file back and checks its length, level, panning, bytes or
 * error message. Expected lengths are rebuilt from room_acoustics: the resampled signal, plus the
 * latest echo, plus a tail of trunc(48000 × rt60) + pre_delay frames. The cache size read through
 * reverb() shows which impulse responses were built, either by prebuild_impulse_responses or while
 * processing. Several tests change a copy of the test config to switch effects off before building
 * a processor.
 */
#include "krn/audio/processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_config.hpp"
#include "krn/audio/wav.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace krn::audio {
namespace {

using test::WavLayout;

// Sample i is level × sin(2π·hz·i/rate). At the default 1000 Hz and 24000 Hz, one period spans 24
// samples.
std::vector<float> sine(std::size_t n, std::uint32_t rate, double hz = 1000.0, double level = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return x;
}

struct Output {
  std::vector<float> left, right;
};

// These are non-fatal checks, so a wrong format is reported and the samples are still split.
// Interleaved samples alternate left and right, and the i + 1 bound drops an odd trailing sample.
Output read_output(const std::filesystem::path& path) {
  auto wav = read_wav(path).value();
  EXPECT_EQ(wav.header.channels, 2);
  EXPECT_EQ(wav.header.sample_rate, 48000u);
  EXPECT_EQ(wav.header.bits_per_sample, 16);
  Output out;
  for (std::size_t i = 0; i + 1 < wav.samples.size(); i += 2) {
    out.left.push_back(wav.samples[i]);
    out.right.push_back(wav.samples[i + 1]);
  }
  return out;
}

// Reads the whole file, header included, so two outputs can be compared bit for bit.
std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the largest absolute sample, or 0 for an empty vector.
float peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::abs(v));
  return p;
}

// Returns the index of the first sample with the largest magnitude. For an empty vector it returns
// 0, because max_element then returns end, which equals begin.
std::size_t peak_index(const std::vector<float>& x) {
  return static_cast<std::size_t>(
      std::max_element(x.begin(), x.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }) - x.begin());
}

// Builds a minimal cast for role A with the given pan and distance. Tests later add params entries
// such as room_size or reverb_wet, and these change which room and wet amount the line uses.
core::Cast cast_at(double pan, double distance = 1.0) {
  core::Cast cast;
  cast.role = "A";
  cast.engine = "voicevox";
  cast.params["style"] = 0;
  cast.pan = pan;
  cast.distance = distance;
  return cast;
}

// Gives every test its own temporary directory. mono16 writes x there as a one-channel 16-bit PCM
// WAV, at 24000 Hz unless told otherwise, and returns the file's path.
class ProcessLine : public ::testing::Test {
 protected:
  test::TempDir dir{"krn_process_line"};

  std::filesystem::path mono16(const std::string& name, const std::vector<float>& x, std::uint32_t rate = 24000) {
    WavLayout layout;
    layout.sample_rate = rate;
    auto path = dir / name;
    test::write_file(path, test::pcm_wav(layout, test::to_int16(x)));
    return path;
  }
};

// A source 1 m straight ahead, listener in the middle of the 8.2 x 13 x 6 m
// room of room size 0.2: the back wall's echo arrives last, 14 m away.
std::size_t longest_echo() {
  // Both path lengths add 0.01 under the root. Each length is turned into whole samples at 343 m/s
  // and 48 kHz before the subtraction: the direct path is about 1.005 m, which gives 140 samples;
  // the back wall path is about 14.0004 m, which gives 1959 samples. The result is 1819.
  const double direct = std::sqrt(0.01 + 1.0);
  const double back = std::sqrt(0.01 + 14.0 * 14.0);
  return static_cast<std::size_t>(back / 343 * 48000) - static_cast<std::size_t>(direct / 343 * 48000);
}

TEST_F(ProcessLine, LengthIsSignalDelaysAndTail) {
  AudioProcessor processor(test_audio_config());
  const core::SceneSettings scene;
  const auto acoustics = processor.room_acoustics(scene, 0.2);
  // The reverb length in samples plus its pre-delay. The output appends this many frames after the
  // latest echo.
  const std::size_t tail = static_cast<std::size_t>(48000 * acoustics.rt60) + acoustics.pre_delay;
  // The 12000 input samples at 24 kHz become 24000 frames at 48 kHz.
  const std::size_t expected = 2 * 12000 + longest_echo() + tail;

  auto frames = processor.process_line(mono16("in.wav", sine(12000, 24000)), dir / "out.wav", cast_at(0), scene);
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(*frames, expected);
  // The file holds 44 header bytes plus 4 bytes for each frame: two channels of 16 bits.
  EXPECT_EQ(std::filesystem::file_size(dir / "out.wav"), 44 + 4 * expected);
  const auto out = read_output(dir / "out.wav");
  EXPECT_EQ(out.left.size(), expected);
  EXPECT_GT(peak(out.left), 0.1f);
  // The late reverb reaches into the tail.
  EXPECT_GT(
      peak(std::vector<float>(out.left.end() - static_cast<long>(tail), out.left.end() - static_cast<long>(tail) / 2)),
      0.0f);

  // Silence is not normalised: silence of the same length.
  frames = processor.process_line(mono16("zero.wav", std::vector<float>(12000, 0.0f)), dir / "zero_out.wav", cast_at(0),
                                  scene);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, expected);
  const auto silent = read_output(dir / "zero_out.wav");
  EXPECT_EQ(peak(silent.left), 0.0f);
  EXPECT_EQ(peak(silent.right), 0.0f);
}

TEST_F(ProcessLine, PanDecidesWhichEarHearsFirst) {
  auto config = test_audio_config();
  // With early reflections and late reverb both off, only the direct sound is left, so the peak in
  // each ear is the click's arrival there.
  config.early_reflections.enabled = false;
  config.reverb_wet = 0.0;
  AudioProcessor processor(config);
  std::vector<float> click(4800, 0.0f);
  // A single full-scale click 1000 samples in, which is about 42 ms at 24 kHz.
  click[1000] = 1.0f;
  auto input = mono16("click.wav", click);
  // A positive pan must reach the right ear earlier and louder, a negative pan the left ear, and
  // pan 0 must give identical channels. Each pan writes its own file, such as pan-30.wav.
  for (double pan : {30.0, -30.0, 0.0}) {
    auto out_path = dir / ("pan" + std::to_string(static_cast<int>(pan)) + ".wav");
    ASSERT_TRUE(processor.process_line(input, out_path, cast_at(pan, 2.0), {}));
    const auto out = read_output(out_path);
    const auto left_at = peak_index(out.left), right_at = peak_index(out.right);
    SCOPED_TRACE(pan);
    if (pan > 0) {
      EXPECT_LT(right_at, left_at);
      EXPECT_GT(peak(out.right), peak(out.left));
    } else if (pan < 0) {
      EXPECT_LT(left_at, right_at);
      EXPECT_GT(peak(out.left), peak(out.right));
    } else {
      EXPECT_EQ(out.left, out.right);
    }
  }
}

TEST_F(ProcessLine, EngineFormats) {
  AudioProcessor processor(test_audio_config());
  const core::SceneSettings scene;
  const auto acoustics = processor.room_acoustics(scene, 0.2);
  const std::size_t tail = static_cast<std::size_t>(48000 * acoustics.rt60) + acoustics.pre_delay;

  struct Format {
    const char* name;
    std::uint16_t tag, bits, channels;
    std::uint32_t rate;
  };
  // Six inputs covering PCM (tag 1), IEEE float (tag 3) and the extensible tag 0xFFFE. They span 8
  // to 32 bits, 1 or 2 channels, and 16 to 48 kHz.
  const std::vector<Format> formats = {
      {"pcm16_24000", 1, 16, 1, 24000}, {"pcm16_44100", 1, 16, 1, 44100}, {"float_ext_24000", 0xFFFE, 32, 2, 24000},
      {"float_48000", 3, 32, 1, 48000}, {"pcm8_22050", 1, 8, 1, 22050},   {"pcm24_ext_16000", 0xFFFE, 24, 2, 16000},
  };
  double reference_rms = 0;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    // Every input holds half a second at its own rate, so every output holds the same 24000 signal
    // frames at 48 kHz.
    const std::size_t n = f.rate / 2;
    const auto x = sine(n, f.rate);
    std::vector<float> interleaved;
    for (float s : x) {
      // Channels after the first hold a constant 0.9. This value must not reach the output.
      for (int c = 0; c < f.channels; ++c) interleaved.push_back(c == 0 ? s : 0.9f);
    }
    WavLayout layout;
    layout.format_tag = f.tag;
    // In the extensible header, the sub-format is float for 32 bits and PCM otherwise.
    layout.sub_format = f.bits == 32 ? 3 : 1;
    layout.bits = f.bits;
    layout.channels = f.channels;
    layout.sample_rate = f.rate;
    std::vector<std::int32_t> ints;
    // Full scale for the integer codes: 127 for 8 bits, 32767 for 16 bits and 8388607 for 24 bits.
    const double full = std::ldexp(1.0, f.bits - 1) - 1;
    for (float s : interleaved) ints.push_back(static_cast<std::int32_t>(std::lround(s * full)));
    auto input = dir / (std::string(f.name) + ".wav");
    // Tag 3 and every 32-bit layout are written as float samples. Only the integer layouts use the
    // rounded codes.
    test::write_file(input, layout.format_tag == 3 || f.bits == 32 ? test::float_wav(layout, interleaved)
                                                                   : test::pcm_wav(layout, ints));
    auto frames = processor.process_line(input, dir / (std::string(f.name) + "_out.wav"), cast_at(0), scene);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(*frames, 24000 + longest_echo() + tail);
    const auto out = read_output(dir / (std::string(f.name) + "_out.wav"));
    double energy = 0;
    // RMS over left frames 2000 to 22000, which lie inside the signal and away from its edges.
    for (std::size_t i = 2000; i < 22000; ++i) energy += double{out.left[i]} * out.left[i];
    const double rms = std::sqrt(energy / 20000);
    // The first format sets the reference level. Every later format must land within 0.5 dB of it,
    // so normalisation must remove any level difference due to bit depth, channel count or rate.
    if (reference_rms == 0) reference_rms = rms;
    EXPECT_NEAR(20 * std::log10(rms / reference_rms), 0.0, 0.5);
  }
}

TEST_F(ProcessLine, OnlyTheFirstChannelCounts) {
  AudioProcessor processor(test_audio_config());
  // A 440 Hz sine goes into channel 0, and seeded uniform noise into channels 1 and 2 of the
  // interleaved buffer. The result must equal, byte for byte, the output for the sine alone.
  const auto x = sine(6000, 24000, 440.0);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> stereo;
  for (float s : x) {
    stereo.push_back(s);
    stereo.push_back(noise(gen));
    stereo.push_back(noise(gen));
  }
  WavLayout layout;
  layout.channels = 3;
  test::write_file(dir / "three.wav", test::pcm_wav(layout, test::to_int16(stereo)));
  ASSERT_TRUE(processor.process_line(dir / "three.wav", dir / "a.wav", cast_at(10), {}));
  ASSERT_TRUE(processor.process_line(mono16("one.wav", x), dir / "b.wav", cast_at(10), {}));
  EXPECT_EQ(bytes_of(dir / "a.wav"), bytes_of(dir / "b.wav"));
}

TEST_F(ProcessLine, InputErrors) {
  AudioProcessor processor(test_audio_config());
  // A WAV with no samples fails, and the message ends with the input's path.
  auto empty = mono16("empty.wav", {});
  auto result = processor.process_line(empty, dir / "x.wav", cast_at(0), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "音声データが空です(0サンプル): " + empty.string());

  WavLayout zero;
  zero.channels = 0;
  // Both the channel count and the block alignment are 0, and the error reported is the one about
  // zero channels.
  zero.block_align = 0;
  test::write_file(dir / "zero.wav", test::pcm_wav(zero, std::vector<std::int32_t>{1, 2}));
  result = processor.process_line(dir / "zero.wav", dir / "x.wav", cast_at(0), {});
  EXPECT_EQ(result.error().message(), "the WAV file declares zero channels");

  // An engine's answer keeps the strict rule: a data chunk that claims more
  // than the file holds fails the line, whatever sound files are allowed.
  for (std::uint32_t claimed : {1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    // Each header claims more data than the two samples written: 1000 bytes, the largest signed
    // 32-bit size, and the largest unsigned 32-bit size. All three must fail with the same
    // message.
    WavLayout truncated;
    truncated.data_size = claimed;
    test::write_file(dir / "short.wav", test::pcm_wav(truncated, std::vector<std::int32_t>{1, 2}));
    result = processor.process_line(dir / "short.wav", dir / "x.wav", cast_at(0), {});
    ASSERT_FALSE(result) << claimed;
    EXPECT_EQ(result.error().message(), "the WAV data chunk is shorter than its header says") << claimed;
  }

  // A missing input reports the operating system's error text. No output file is created.
  result = processor.process_line(dir / "missing.wav", dir / "x.wav", cast_at(0), {});
  EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));

  // A rate of 0 is refused like every other rate out of range.
  WavLayout no_rate;
  // Every other field keeps its default, so only the zero rate makes this line fail.
  no_rate.sample_rate = 0;
  test::write_file(dir / "norate.wav", test::pcm_wav(no_rate, std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(processor.process_line(dir / "norate.wav", dir / "x.wav", cast_at(0), {}));
}

TEST(RoomAcoustics, SabineAndMeanFreePath) {
  AudioProcessor processor(test_audio_config());
  core::SceneSettings scene;
  // A 4 × 5 × 3 m room has a volume of 60 m³. The floor and ceiling are 20 m² each, the front and
  // back walls 12 m² each, and the two side walls 30 m² together, 94 m² in all.
  scene.room_w = 4.0;
  scene.room_d = 5.0;
  scene.room_h = 3.0;
  // A = 20(1-.25) + 20(1-.36) + 12(1-.7225) + 12(1-.16) + 30(1-.49) = 56.51
  auto room = processor.room_acoustics(scene, 1.0);
  // By Sabine's formula, 0.161 × V / A = 9.66 / 56.51 ≈ 0.171 s. Each absorption term above is a
  // surface area times one minus a squared coefficient.
  EXPECT_NEAR(room.rt60, 0.161 * 60 / 56.51, 1e-9);
  // Here 240 / 94 is the mean free path 4V/S ≈ 2.55 m.
  EXPECT_EQ(room.pre_delay, 357u);  // 48000 * 240 / 94 / 343 = 357.3

  // Sizes: the scene's size beats the candidate; all three dimensions beat both.
  core::SceneSettings sized;
  // A scene room_size of 1 with candidate 0 gives the same room as no scene with candidate 1.
  sized.room_size = 1.0;
  EXPECT_EQ(processor.room_acoustics(sized, 0.0), processor.room_acoustics({}, 1.0));
  // The candidate does change the room when the scene sets nothing.
  EXPECT_NE(processor.room_acoustics({}, 0.0), processor.room_acoustics({}, 1.0));
  EXPECT_EQ(processor.room_acoustics({}, 7.0), processor.room_acoustics({}, 1.0));  // clamped
  scene.room_size = 0.0;
  // The scene still has all three dimensions, so neither room_size 0 nor candidate 0.5 moves rt60
  // away from the 4 × 5 × 3 result.
  EXPECT_EQ(processor.room_acoustics(scene, 0.5).rt60, room.rt60);
  core::SceneSettings two = scene;
  // With one dimension and room_size removed, the scene counts as empty and candidate 1 decides.
  two.room_h.reset();
  two.room_size.reset();
  EXPECT_EQ(processor.room_acoustics(two, 1.0), processor.room_acoustics({}, 1.0));

  auto config = test_audio_config();
  auto& e = config.early_reflections;
  for (auto* m : {&e.floor, &e.ceiling, &e.front_wall, &e.back_wall, &e.side_walls}) {
    // Fully reflecting surfaces make A = 0, and the expected rt60 is exactly 12.0 s.
    m->reflection_coeff = 1.0;
  }
  EXPECT_EQ(AudioProcessor(config).room_acoustics({}, 0.5).rt60, 12.0);
  for (auto* m : {&e.floor, &e.ceiling, &e.front_wall, &e.back_wall, &e.side_walls}) {
    // Fully absorbing surfaces make A equal to S. The expected 0.161 × 60 / 94 uses the same
    // volume and area as the 4 × 5 × 3 room.
    m->reflection_coeff = 0.0;
  }
  EXPECT_NEAR(AudioProcessor(config).room_acoustics({}, 0.0).rt60, 0.161 * 60 / 94,
              1e-12);  // A = S
}

TEST_F(ProcessLine, WhoDecidesRoomAndWet) {
  auto config = test_audio_config();
  AudioProcessor processor(config);
  auto input = mono16("in.wav", sine(2400, 24000));
  // A line's frame count shows which room and wet amount it used, because the tail length depends
  // on both.
  auto frames_of = [&](const core::Cast& cast, const core::SceneSettings& scene) {
    return processor.process_line(input, dir / "out.wav", cast, scene).value();
  };
  core::SceneSettings small;
  // The scene's room_size outranks the cast's room_size param.
  small.room_size = 0.0;
  core::Cast big_param = cast_at(0);
  big_param.params["room_size"] = 1.0;
  EXPECT_EQ(frames_of(big_param, small), frames_of(cast_at(0), small));
  core::SceneSettings large;
  large.room_size = 1.0;
  // Without a scene size, the cast param acts like a scene size of the same value.
  EXPECT_EQ(frames_of(big_param, {}), frames_of(cast_at(0), large));
  core::Cast text_param = cast_at(0);
  // A room_size given as text is ignored, so the line keeps the default room.
  text_param.params["room_size"] = "1.0";
  EXPECT_EQ(frames_of(text_param, {}), frames_of(cast_at(0), {}));
  core::Cast int_param = cast_at(0);
  // The integer 1 counts the same as 1.0.
  int_param.params["room_size"] = 1;
  EXPECT_EQ(frames_of(int_param, {}), frames_of(big_param, {}));

  // The line's wet amount wins; 0 means no late reverb and no tail.
  core::SceneSettings wet_scene;
  wet_scene.reverb_wet = 0.5;
  core::Cast dry_param = cast_at(0);
  // The cast's reverb_wet of 0 overrides the scene's 0.5, and the output loses the whole tail of
  // the default room.
  dry_param.params["reverb_wet"] = 0;
  // The default room is the one room_acoustics gives for candidate 0.2.
  const auto acoustics = processor.room_acoustics({}, 0.2);
  const std::size_t tail = static_cast<std::size_t>(48000 * acoustics.rt60) + acoustics.pre_delay;
  EXPECT_EQ(frames_of(dry_param, wet_scene) + tail, frames_of(cast_at(0), wet_scene));

  // No reflecting surface: no late reverb either.
  auto& e = config.early_reflections;
  for (auto* m : {&e.floor, &e.ceiling, &e.front_wall, &e.back_wall, &e.side_walls}) {
    // When every surface absorbs fully, 2400 samples become exactly 4800 frames: no echo delay, no
    // tail, and no cached response.
    m->reflection_coeff = 0.0;
  }
  AudioProcessor dead(config);
  EXPECT_EQ(dead.process_line(input, dir / "dead.wav", cast_at(0), {}).value(), 4800u);
  EXPECT_EQ(dead.reverb().cache_size(), 0u);
}

// Every line's key as the prebuild sees it is the key its processing looks
// up: after the prebuild no line adds a response of its own.
TEST_F(ProcessLine, PrebuiltKeysAreTheLinesKeys) {
  AudioProcessor processor(test_audio_config());
  auto input = mono16("in.wav", sine(2400, 24000));
  core::Cast sized = cast_at(0);
  sized.params["room_size"] = 0.9;
  core::Cast whole = cast_at(0);
  whole.params["room_size"] = 1;
  core::Cast text = cast_at(0);
  text.params["room_size"] = "0.9";
  core::SceneSettings scene_sized;
  scene_sized.room_size = 0.6;
  core::SceneSettings scene_wet;
  scene_wet.reverb_wet = 0.7;
  core::SceneSettings walls;
  walls.room_w = 3.0;
  walls.room_d = 4.0;
  walls.room_h = 2.5;
  // Eight lines map to five keys. The default covers the plain cast and the text param. Then come
  // 0.9, 1 (also with scene_wet, since the wet amount does not change the key), 0.6 (the scene's
  // size beats the cast's 0.9), and the walls room for both casts placed in it.
  const std::vector<std::pair<core::Cast, core::SceneSettings>> lines{
      {cast_at(0), {}},     {sized, {}},        {whole, {}},          {text, {}},
      {sized, scene_sized}, {whole, scene_wet}, {cast_at(30), walls}, {sized, walls}};

  std::vector<RoomAcoustics> rooms;
  for (const auto& [cast, scene] : lines) rooms.push_back(processor.line_acoustics(cast, scene));
  ASSERT_TRUE(processor.prebuild_impulse_responses(rooms));
  const std::size_t prebuilt = processor.reverb().cache_size();
  EXPECT_EQ(prebuilt, 5u);  // the default, 0.9, 1, the scene's 0.6 and the walls
  for (const auto& [cast, scene] : lines) {
    ASSERT_TRUE(processor.process_line(input, dir / "out.wav", cast, scene));
  }
  // Processing every line after the prebuild must not add any response.
  EXPECT_EQ(processor.reverb().cache_size(), prebuilt);

  // The candidate is the line's number, else the scene's size, else the configured one.
  EXPECT_EQ(processor.line_acoustics(sized, {}), processor.room_acoustics({}, 0.9));
  // The text param is skipped, so the configured room_size decides.
  EXPECT_EQ(processor.line_acoustics(text, {}), processor.room_acoustics({}, test_audio_config().room_size));
  EXPECT_EQ(processor.line_acoustics(sized, scene_sized), processor.room_acoustics({}, 0.6));
}

// A response that cannot be built fails the prebuild instead of throwing.
TEST(Prebuild, ImpossibleResponseFails) {
  AudioProcessor processor(test_audio_config());
  // A 0.5 s response preceded by 2^62 zero samples. Building it must fail through the result, with
  // the processing-failure prefix, instead of throwing.
  const std::vector<RoomAcoustics> rooms{{0.5, std::size_t{1} << 62}};
  auto built = processor.prebuild_impulse_responses(rooms);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("audio processing failed: ")) << built.error().message();
}

TEST_F(ProcessLine, GainsAndLimit) {
  auto config = test_audio_config();
  // Early reflections, reverb, air absorption and microphone directivity are all off, so the peak
  // depends only on normalisation and gains.
  config.early_reflections.enabled = false;
  config.reverb_wet = 0.0;
  config.air_absorption_coeff = 0.0;
  config.mic_directivity = 0.0;
  auto input = mono16("in.wav", sine(4800, 24000, 500.0, 0.3));
  auto peak_with = [&](const core::AudioConfig& c, const core::Cast& cast, const std::string& name) {
    AudioProcessor processor(c);
    EXPECT_TRUE(processor.process_line(input, dir / name, cast, {}));
    return peak(read_output(dir / name).left);
  };

  // Normalised to 1, then reference_dist / distance.
  auto cast = cast_at(0, 4.0);
  // The input peak of 0.3 is normalised to 1 and then scaled by distance. The expected 1/√16.01 ≈
  // 0.2499 is one over √(4² + 0.1²).
  const float base = peak_with(config, cast, "base.wav");
  EXPECT_NEAR(base, 1.0 / std::sqrt(16.01), 2e-3);
  // An offset of 0.5 for the cast's own engine halves the peak. An offset for a different engine
  // leaves the peak exactly the same.
  config.engine_volume_offsets["voicevox"] = 0.5;
  EXPECT_NEAR(peak_with(config, cast, "half.wav"), base / 2, 2e-3);
  config.engine_volume_offsets = {{"aivis", 0.5}};
  EXPECT_EQ(peak_with(config, cast, "other.wav"), base);
  config.reference_gain_db = -20;
  // reference_gain_db of -20 must leave the bytes unchanged. The comma operator runs peak_with,
  // which writes gain_db.wav, before that file's bytes are read.
  EXPECT_EQ(bytes_of(dir / "other.wav"), (peak_with(config, cast, "gain_db.wav"), bytes_of(dir / "gain_db.wav")));

  // Closer than 0.1 m the distance gain stops at reference_dist / 0.1.
  config.microphone_spacing = 0.02;
  auto close = cast_at(0, 0.0);
  close.volume = 0.05;
  EXPECT_NEAR(peak_with(config, close, "close0.wav"), 0.5, 2e-3);
  close.distance = 0.05;
  EXPECT_NEAR(peak_with(config, close, "close5.wav"), 0.5, 2e-3);
  close.distance = 0.2;
  EXPECT_NEAR(peak_with(config, close, "close20.wav"), 0.25, 2e-3);

  // Above the ceiling G: scaled so the peak is G.
  cast = cast_at(0, 1.0);
  // Volume 8 pushes the peak past the ceiling, so it is scaled down to the ceiling. At 0 dB this
  // reads back as the largest positive 16-bit code, 32767/32768.
  cast.volume = 8.0;
  EXPECT_EQ(peak_with(config, cast, "limit0.wav"), 32767.0f / 32768);
  config.max_gain_db = -6.0;
  // A ceiling of -6 dB is about 0.501 in linear terms.
  const double g = std::pow(10.0, -6.0 / 20);
  EXPECT_NEAR(peak_with(config, cast, "limit6.wav"), g, 1e-4);
  config.max_gain_db = 6.0;  // beyond full scale: clipped by the 16-bit conversion
  AudioProcessor loud(config);
  ASSERT_TRUE(loud.process_line(input, dir / "loud.wav", cast, {}));
  const auto out = read_output(dir / "loud.wav");
  // Positive samples clip at 32767/32768, and negative samples at -32768/32768 = -1.
  EXPECT_EQ(*std::max_element(out.left.begin(), out.left.end()), 32767.0f / 32768);
  EXPECT_EQ(*std::min_element(out.left.begin(), out.left.end()), -1.0f);
}

TEST_F(ProcessLine, RoomTooSmallForReflections) {
  core::SceneSettings tiny;
  // A room only 5 cm wide fails with early reflections on, and passes once they are off.
  tiny.room_w = 0.05;
  tiny.room_d = 3.0;
  tiny.room_h = 3.0;
  auto input = mono16("in.wav", sine(2400, 24000));
  auto config = test_audio_config();
  AudioProcessor processor(config);
  auto result = processor.process_line(input, dir / "out.wav", cast_at(0), tiny);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("too small"), std::string::npos);
  config.early_reflections.enabled = false;
  AudioProcessor without(config);
  EXPECT_TRUE(without.process_line(input, dir / "out.wav", cast_at(0), tiny));

  // Echoes too late for any buffer fail the line instead of the program.
  for (double size : {1e17, 1e18}) {
    core::SceneSettings huge;
    // Each size is used for all three dimensions.
    huge.room_w = huge.room_d = huge.room_h = size;
    result = processor.process_line(input, dir / "huge.wav", cast_at(0), huge);
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error().message(), "the line's delays are too long for a frame buffer");
  }
}

TEST_F(ProcessLine, PrebuiltAndConcurrentLines) {
  AudioProcessor processor(test_audio_config());
  std::vector<RoomAcoustics> rooms;
  // Sizes 0, 0.2, 0.2 and 0.5 give three distinct rooms, so three responses.
  for (double size : {0.0, 0.2, 0.2, 0.5}) rooms.push_back(processor.room_acoustics({}, size));
  ASSERT_TRUE(processor.prebuild_impulse_responses(rooms));
  EXPECT_EQ(processor.reverb().cache_size(), 3u);

  auto input = mono16("in.wav", sine(4800, 24000));
  // The directories a/b do not exist yet, so process_line has to create them before writing.
  const auto nested = dir / "a" / "b";
  ASSERT_TRUE(processor.process_line(input, nested / "serial.wav", cast_at(20), {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads process the same line on one processor at the same time. Each output must match
    // the serial one byte for byte, and the cache must stay at three responses.
    threads.emplace_back([&, t] {
      EXPECT_TRUE(processor.process_line(input, nested / ("t" + std::to_string(t) + ".wav"), cast_at(20), {}));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(bytes_of(nested / ("t" + std::to_string(t) + ".wav")), bytes_of(nested / "serial.wav"));
  }
  EXPECT_EQ(processor.reverb().cache_size(), 3u);
}

// An engine's voice at a rate outside 8000..384000 Hz is refused before it
// is resampled into hours of audio; the edges pass.
TEST_F(ProcessLine, VoiceSampleRateOutOfRange) {
  AudioProcessor processor(test_audio_config());
  const std::vector<std::int32_t> samples(2000, 1000);
  // Rates of 0, 1, just below 8000, just above 384000 and the largest 32-bit value all fail. The
  // message names the rate, and no output file is written.
  for (std::uint32_t rate : {0u, 1u, 7999u, 384001u, 4294967295u}) {
    WavLayout layout;
    layout.sample_rate = rate;
    test::write_file(dir / "rate.wav", test::pcm_wav(layout, samples));
    auto result = processor.process_line(dir / "rate.wav", dir / "x.wav", cast_at(0), {});
    ASSERT_FALSE(result) << rate;
    EXPECT_EQ(result.error().message(),
              "unsupported sample rate of " + std::to_string(rate) + " Hz (expected 8000 to 384000 Hz)");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
  }
  // Both range edges, 8000 and 384000 Hz, are accepted.
  for (std::uint32_t rate : {8000u, 384000u}) {
    WavLayout layout;
    layout.sample_rate = rate;
    test::write_file(dir / "rate.wav", test::pcm_wav(layout, samples));
    EXPECT_TRUE(processor.process_line(dir / "rate.wav", dir / "x.wav", cast_at(0), {})) << rate;
  }
}

// A float answer holding samples that are not finite numbers fails its line
// with their count, wherever they are; no output is written.
TEST_F(ProcessLine, SamplesThatAreNotFiniteFailTheLine) {
  AudioProcessor processor(test_audio_config());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<std::pair<std::size_t, float>> bad;  // index into the interleaved samples
  };
  // Indexes point into the interleaved samples. In the two-channel case, 1 and 3 are
  // second-channel samples and 4 is a first-channel sample, so the count covers every channel, not
  // just the first. A negated NaN is still NaN, which gives mixed four bad samples.
  const std::vector<Case> cases = {
      {"nan", 1, {{100, nan}}},
      {"inf", 1, {{0, inf}}},
      {"minus_inf", 1, {{4799, -inf}}},
      {"mixed", 1, {{10, nan}, {11, inf}, {500, -nan}, {501, -inf}}},
      {"second_channel", 2, {{1, nan}, {3, inf}, {4, nan}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4800 frames of 0.25 in every channel surround the bad values.
    std::vector<float> samples(4800 * c.channels, 0.25f);
    for (const auto& [at, value] : c.bad) samples[at] = value;
    WavLayout layout;
    layout.format_tag = 3;
    layout.bits = 32;
    layout.channels = c.channels;
    const auto input = dir / (std::string(c.name) + ".wav");
    test::write_file(input, test::float_wav(layout, samples));
    auto result = processor.process_line(input, dir / "x.wav", cast_at(0), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "音声データに有限の数値でないサンプルが" + std::to_string(c.bad.size()) +
                                            "個あります(NaN または無限大): " + input.string());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
  }
}

}  // namespace
}  // namespace krn::audio
