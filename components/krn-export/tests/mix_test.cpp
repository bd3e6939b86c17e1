/*
 * Checks export_mix, which mixes voices, music and effects from the timeline into a 16-bit stereo
 * WAV at the exporter's rate, and load_wav_stereo. MixTest gives each test a temporary folder, an
 * event list and a log capture. mix() builds an Exporter for <dir>/project from the current events
 * and fades, so a test can change the events and mix again. decode() reads the result back with
 * libsndfile, and expected samples are built with to_pcm16, with music expected at 0.3 of its
 * level. Files the mix cannot use are expected to be left out with a warning rather than to fail
 * the mix.
 */
#include "krn/export/mix.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "forked_child.hpp"
#include "temp_dir.hpp"
#include "krn/audio/wav.hpp"
#include "krn/export/bgm.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/mix_threads.hpp"
#include "sha256.hpp"

namespace krn::exporter {
namespace {

using namespace testing;
using audio::to_pcm16;

// The mixed file as libsndfile reads it.
struct Decoded {
  int channels = 0;
  int sample_rate = 0;
  int format = 0;
  std::vector<short> samples;  // interleaved
  // left and right assume two interleaved channels, and at() throws when a frame lies past the
  // end.
  short left(size_t frame) const { return samples.at(2 * frame); }
  short right(size_t frame) const { return samples.at(2 * frame + 1); }
  size_t frames() const { return samples.size() / 2; }
};

Decoded decode(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Decoded out;
  // A file libsndfile cannot open gives zero channels and no samples, which the frame checks of
  // the tests then catch.
  if (file == nullptr) return out;
  out.channels = info.channels;
  out.sample_rate = info.samplerate;
  out.format = info.format;
  out.samples.resize(static_cast<size_t>(info.frames * info.channels));
  sf_readf_short(file, out.samples.data(), info.frames);
  sf_close(file);
  return out;
}

// A WAV file of constant samples, one value per channel.
void constant_wav(const fs::path& path, std::uint32_t rate, size_t frames, const std::vector<float>& channels) {
  std::vector<std::int32_t> samples;
  for (size_t i = 0; i < frames; ++i)
    for (float value : channels) samples.push_back(static_cast<std::int32_t>(value * 32768.0f));
  test::write_file(path, test::pcm_wav(wav_layout(static_cast<std::uint16_t>(channels.size()), rate), samples));
}

class MixTest : public ::testing::Test {
 protected:
  MixTest() : dir("krn_mix") {}

  // Each call writes full_dialogue<suffix>.wav under dir/project from the current events; the
  // defaults give no crossfade and no effect fade.
  Result<void> mix(double crossfade_s = 0.0, double se_fade_out_s = 0.0, std::string_view suffix = "") {
    Exporter exporter{dir / "project", events, crossfade_s, se_fade_out_s, 48000, false};
    return export_mix(exporter, suffix);
  }
  fs::path output() const { return dir / "project" / "full_dialogue.wav"; }

  test::TempDir dir;
  std::vector<core::TimelineEvent> events;
  LogCapture log;
};

TEST_F(MixTest, VoicesAtTheirStartFrames) {
  constant_wav(dir / "a.wav", 48000, 24000, {0.25f});
  constant_wav(dir / "b.wav", 48000, 12000, {-0.5f, 0.25f});
  events = {audio_event(dir / "a.wav", 0.0, 500.0, "", "", ""), audio_event(dir / "b.wav", 1500.0, 250.0, "", "", ""),
            audio_event(dir / "missing.wav", 9000.0, 250.0, "", "", "")};
  // The missing voice at 9 s is skipped.
  ASSERT_TRUE(mix(0.0, 0.0, "_1"));
  fs::path wav = dir / "project" / "full_dialogue_1.wav";
  Decoded out = decode(wav);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // b starts at 1.5 s, frame 72000, and holds 12000 frames, giving 84000; the missing voice at 9 s
  // adds no length.
  ASSERT_EQ(out.frames(), 84000u);  // ends with the last voice's last frame
  // The mono 0.25 voice lands in both channels. It is written back as 8191 rather than the 8192
  // stored, and -0.5 as -16383.
  EXPECT_EQ(out.left(0), 8191);
  EXPECT_EQ(out.right(23999), 8191);
  EXPECT_EQ(out.left(24000), 0);
  EXPECT_EQ(out.left(71999), 0);
  EXPECT_EQ(out.left(72000), -16383);  // 1.5 s at 48000 Hz
  EXPECT_EQ(out.right(72000), 8191);
  // Only voices whose files exist are counted: two of the three.
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"I voice=2 bgm=0 se=0 をミックス中...",
                                                       "I ミックス音声を出力しました: " + wav.string()}));
  for (const auto& line : log->lines()) EXPECT_EQ(line.target, "krn_export::exporter");

  ToolRun ffprobe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=channels,sample_fmt,sample_rate,duration", "-of",
                "default=noprint_wrappers=1", wav.string()});
  ASSERT_EQ(ffprobe.status, 0);
  // ffprobe sees 16-bit stereo at 48000 Hz lasting 84000 / 48000 = 1.75 s.
  EXPECT_EQ(ffprobe.output, "sample_fmt=s16\nsample_rate=48000\nchannels=2\nduration=1.750000\n");
}

TEST_F(MixTest, MusicLoopsToItsPlacementAtLowerLevel) {
  // Four seconds of a ramp, so that every frame tells where in the file it came from.
  std::vector<std::int32_t> ramp;
  for (int i = 0; i < 192000; ++i) {
    // The two channels run in opposite directions, so swapping left and right would show.
    ramp.push_back(i % 30000 - 15000);
    ramp.push_back(15000 - i % 30000);
  }
  test::write_file(dir / "loop.wav", test::pcm_wav(wav_layout(2, 48000), ramp));
  events = {marker_event(EventType::BgmStart, 0.0, dir / "loop.wav"),
            audio_event(dir / "missing.wav", 0.0, 12500.0, "", "", "")};
  // With no stop marker the music runs to the timeline's end, 12.5 s from the missing voice's
  // duration, although that voice itself is not mixed. The 2 s crossfade gives no fade to the
  // first or the last music.
  ASSERT_TRUE(mix(2.0));
  Decoded out = decode(output());
  // 12.5 s × 48000 = 600000 frames.
  ASSERT_EQ(out.frames(), 600000u);
  for (size_t frame : {0u, 1u, 29999u, 191999u, 192000u, 384123u, 599999u}) {
    SCOPED_TRACE(frame);
    // Frame 384123 plays ramp frame 384123 % 192000 = 123, on the file's third pass.
    size_t at = frame % 192000;
    EXPECT_EQ(out.left(frame), to_pcm16(static_cast<float>(ramp[2 * at]) / 32768.0f * 0.3f));
    EXPECT_EQ(out.right(frame), to_pcm16(static_cast<float>(ramp[2 * at + 1]) / 32768.0f * 0.3f));
  }
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"I voice=0 bgm=1 se=0 をミックス中...",
                                                       "I BGMをミックス: loop.wav (12.5s, fi=0.00s, fo=0.00s)",
                                                       "I ミックス音声を出力しました: " + output().string()}));
}

TEST_F(MixTest, CrossfadeAtAChangeOfMusic) {
  constant_wav(dir / "a.wav", 48000, 48000, {0.5f});
  constant_wav(dir / "b.wav", 48000, 48000, {0.25f});
  events = {marker_event(EventType::BgmStart, 0.0, dir / "a.wav"),
            marker_event(EventType::BgmStart, 5000.0, dir / "b.wav"), marker_event(EventType::BgmStop, 10000.0)};
  // The change at 5 s with a 2 s crossfade makes the two files overlap from 4 s to 6 s, frames
  // 192000 to 288000.
  ASSERT_TRUE(mix(2.0));
  Decoded out = decode(output());
  // The stop at 10 s sets the length to 480000 frames.
  ASSERT_EQ(out.frames(), 480000u);
  auto a = [](size_t frame) {  // a plays 0..6 s and fades out over its last 96000 frames
    if (frame >= 288000) return 0.0f;
    float x = 0.5f;
    if (frame >= 192000) x *= 1.0f - static_cast<float>(frame - 192000) / 96000.0f;
    return x * 0.3f;
  };
  auto b = [](size_t frame) {  // b plays 4..10 s and fades in over its first 96000 frames
    if (frame < 192000) return 0.0f;
    float x = 0.25f;
    if (frame < 288000) x *= static_cast<float>(frame - 192000) / 96000.0f;
    return x * 0.3f;
  };
  // Frames at each edge of the fade and at its midpoint, 240000, where each file plays at half its
  // level.
  for (size_t frame : {0u, 191999u, 192000u, 192001u, 240000u, 287999u, 288000u, 479999u}) {
    SCOPED_TRACE(frame);
    float sum = 0.0f;
    sum += a(frame);
    sum += b(frame);
    EXPECT_EQ(out.left(frame), to_pcm16(sum));
    EXPECT_EQ(out.right(frame), to_pcm16(sum));
  }
  // Both files play for 6.0 s; a fades out and b fades in over the 2 s.
  EXPECT_EQ(log->messages()[1], "I BGMをミックス: a.wav (6.0s, fi=0.00s, fo=2.00s)");
  EXPECT_EQ(log->messages()[2], "I BGMをミックス: b.wav (6.0s, fi=2.00s, fo=0.00s)");
}

TEST_F(MixTest, EffectsFadeOutAtTheirEnd) {
  constant_wav(dir / "short.wav", 48000, 12000, {0.5f});  // shorter than the 0.5 s fade
  constant_wav(dir / "mono22k.wav", 22050, 2205, {0.5f});
  events = {marker_event(EventType::Se, 0.0, dir / "short.wav"),
            marker_event(EventType::Se, 1000.0, dir / "mono22k.wav"),
            marker_event(EventType::Se, 0.0, dir / "missing.wav")};
  // A 0.5 s effect fade is longer than both effects, so each one fades over its whole length:
  // short.wav falls from 0.5 at frame 0 to 0.5 × (1 − 11999/12000) at its last frame.
  ASSERT_TRUE(mix(0.0, 0.5));
  Decoded out = decode(output());
  // mono22k.wav starts at 1 s; its 2205 frames at 22050 Hz are 0.1 s, which is 4800 frames at
  // 48000 Hz.
  ASSERT_EQ(out.frames(), 48000u + 4800u);  // the header's playing time of the last effect
  for (size_t k : {0u, 1u, 6000u, 11999u}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out.left(k), to_pcm16(0.5f * (1.0f - static_cast<float>(k) / 12000.0f)));
  }
  // short.wav has ended here and nothing else plays.
  EXPECT_EQ(out.left(12000), 0);
  // Resampled to 48000 Hz and doubled into both channels; its fade starts at once too.
  for (size_t frame = 48000; frame < out.frames(); ++frame) ASSERT_EQ(out.left(frame), out.right(frame)) << frame;
  // 100 frames into a fade over 4800 frames the level is still about 0.98 of the full 0.5.
  EXPECT_GT(out.left(48000 + 100), 15000);
  // The missing effect is not counted, so se=2.
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"I voice=0 bgm=0 se=2 をミックス中...",
                                                       "I SEをミックス: short.wav", "I SEをミックス: mono22k.wav",
                                                       "I ミックス音声を出力しました: " + output().string()}));

  // Without a fade the effect keeps its level to the end.
  ASSERT_TRUE(mix(0.0, 0.0));
  // Frame 11999 is the last frame of short.wav, still at the full 0.5.
  EXPECT_EQ(decode(output()).left(11999), to_pcm16(0.5f));
}

TEST_F(MixTest, PeakAboveFullScaleIsNormalised) {
  constant_wav(dir / "loud.wav", 48000, 100, {0.8f, -0.4f});
  constant_wav(dir / "quiet.wav", 48000, 100, {-0.5f});
  events = {audio_event(dir / "loud.wav", 0.0, 1.0, "", "", ""), audio_event(dir / "loud.wav", 0.0, 1.0, "", "", "")};
  // The two voices overlap and sum to 1.6 left and -0.8 right; the peak of 1.6 is above full
  // scale, so every sample is divided by it.
  ASSERT_TRUE(mix());
  Decoded loud = decode(output());
  EXPECT_EQ(loud.left(0), 32767);    // 1.6 / 1.6
  EXPECT_EQ(loud.right(0), -16383);  // -0.8 / 1.6

  events = {audio_event(dir / "quiet.wav", 0.0, 1.0, "", "", ""), audio_event(dir / "quiet.wav", 0.0, 1.0, "", "", "")};
  // Two -0.5 voices sum to exactly -1.0; a peak of 1.0 is not above full scale, so nothing is
  // divided.
  ASSERT_TRUE(mix());
  EXPECT_EQ(decode(output()).left(0), -32767);  // exactly -1.0 is left alone
}

// Processors coming online while the mix runs: each ask sees one more.
std::atomic<unsigned> processors_online{0};
// Each call reports one more processor than the last, so any two queries made during one mix
// disagree.
unsigned one_more_each_time() { return ++processors_online; }

TEST_F(MixTest, PeakSearchKeepsThePartsItSizedItsTableFor) {
  constant_wav(dir / "quiet.wav", 48000, 9600, {0.5f});
  constant_wav(dir / "loud.wav", 48000, 10, {0.9f});  // in the last part, however many there are
  events = {audio_event(dir / "quiet.wav", 0.0, 200.0, "", "", ""),
            audio_event(dir / "loud.wav", 180.0, 1.0, "", "", "")};
  // loud.wav at 180 ms covers frames 8640 to 8649, inside the last stretch of quiet.wav's 9600
  // frames.
  processors_online = 0;
  set_processor_count_for_tests(one_more_each_time);
  auto mixed = mix();
  // The hook is restored before the assertion, so a failed mix does not leave it installed for
  // later tests.
  set_processor_count_for_tests(nullptr);
  ASSERT_TRUE(mixed);
  Decoded out = decode(output());
  ASSERT_EQ(out.frames(), 9600u);
  EXPECT_EQ(out.left(8645), 32767);
  // 0.9 is stored as 29491, so the peak at the overlap is 0.5 + 29491/32768. Frame 0 matches this
  // division only if the peak search covered the loud last part.
  EXPECT_EQ(out.left(0), to_pcm16(0.5f / (0.5f + 29491.0f / 32768.0f)));  // divided by the loud part's peak
}

// A voice that the memory left cannot hold, loaded on a load-ahead worker:
// the voice is left out with a warning and the rest is mixed. Mono, so that
// its samples fit and only its frames do not.
TEST_F(MixTest, VoiceTooLargeForMemoryIsSkippedWithAWarning) {
  // 24 << 20 = 25165824 frames, 48 MiB of 16-bit mono data.
  constexpr std::size_t frames = 24u << 20;
  auto layout = wav_layout(1, 48000);
  layout.data_size = static_cast<std::uint32_t>(2 * frames);
  // The header claims the whole data size while no samples are written; resize_file then gives the
  // file that many zero bytes.
  test::write_file(dir / "huge.wav", test::pcm_wav(layout, {}));
  fs::resize_file(dir / "huge.wav", 44 + 2 * frames);  // sparse: no disk taken
  constant_wav(dir / "small.wav", 48000, 480, {0.25f});
  events = {audio_event(dir / "huge.wav", 0.0, 1.0, "", "", ""), audio_event(dir / "small.wav", 0.0, 10.0, "", "", "")};

  test::ForkedChild child([&] {
    // Room for the samples (4 bytes a frame) and the threads, not for the frames (8 more).
    if (!test::limit_address_space(6 * frames)) return std::string("setrlimit failed");
    auto mixed = mix();
    if (!mixed) return "error: " + mixed.error().one_line();
    // The child reports the output's frame count and the second log line, or the error if the mix
    // failed.
    return std::to_string(decode(output()).frames()) + " " + log->messages().at(1);
  });
  ASSERT_TRUE(child.started());
  // Only small.wav's 10 ms (480 frames) is mixed, and the warning names the huge file and the
  // memory reason.
  EXPECT_EQ(child.result(),
            "480 W 読み込みスキップ: " + (dir / "huge.wav").string() + " (not enough memory to load the file)");
}

TEST_F(MixTest, BrokenVoiceIsSkippedWithAWarning) {
  constant_wav(dir / "good.wav", 48000, 480, {0.25f});
  auto truncated = wav_layout(1, 48000);
  truncated.data_size = 96000;
  // The header claims 96000 data bytes but only 100 samples follow, so read_wav fails; its message
  // is the reason the warning must quote.
  test::write_file(dir / "cut.wav", test::pcm_wav(truncated, std::vector<std::int32_t>(100, 4000)));
  std::string reason = audio::read_wav(dir / "cut.wav").error().message();
  events = {audio_event(dir / "cut.wav", 0.0, 1000.0, "", "", ""),
            audio_event(dir / "good.wav", 0.0, 10.0, "", "", "")};
  ASSERT_TRUE(mix());
  // Only good.wav's 480 frames are mixed; the cut voice adds no length even though its event lasts
  // 1000 ms.
  EXPECT_EQ(decode(output()).frames(), 480u);
  auto messages = log->messages();
  // Three lines: the count, the warning, and the written file.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "W 読み込みスキップ: " + (dir / "cut.wav").string() + " (" + reason + ")");
}

// A 1 Hz file of a few hundred samples would be minutes of mix to resample;
// a rate outside 8000..384000 Hz leaves the file out, warned, and adds no length.
TEST_F(MixTest, MusicAndEffectsOfUnusableRatesAreLeftOutWithAWarning) {
  constant_wav(dir / "voice.wav", 48000, 480, {0.25f});
  constant_wav(dir / "slow_se.wav", 1, 300, {0.5f});
  constant_wav(dir / "fast_se.wav", 384001, 300, {0.5f});
  constant_wav(dir / "slow_bgm.wav", 1, 300, {0.5f, 0.5f});
  constant_wav(dir / "lowest.wav", 8000, 80, {0.5f});
  events = {audio_event(dir / "voice.wav", 0.0, 10.0, "", "", ""),
            marker_event(EventType::Se, 0.0, dir / "slow_se.wav"),
            marker_event(EventType::Se, 0.0, dir / "fast_se.wav"),
            marker_event(EventType::Se, 0.0, dir / "lowest.wav"),
            marker_event(EventType::BgmStart, 0.0, dir / "slow_bgm.wav"),
            marker_event(EventType::BgmStop, 5.0)};
  // The refused music never plays, so the length is the voice's 480 frames.
  ASSERT_TRUE(mix());
  Decoded out = decode(output());
  ASSERT_EQ(out.frames(), 480u);
  // The 0.25 voice plus the 0.5 effect at 8000 Hz is above 0.5; their sum of 0.75 is under full
  // scale, so nothing is normalised.
  EXPECT_GT(out.left(100), to_pcm16(0.5f));  // the voice and the 8000 Hz effect; no music
  auto refused = [&](const char* name, int rate) {
    return fmt::format("W 読み込みスキップ: {} (unsupported sample rate of {} Hz (expected 8000 to 384000 Hz))",
                       (dir / name).string(), rate);
  };
  // Refused files are still counted in the first line. The music warning comes before the effect
  // warnings, and each comes in event order.
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"I voice=1 bgm=1 se=3 をミックス中...",
                                                       refused("slow_bgm.wav", 1), refused("slow_se.wav", 1),
                                                       refused("fast_se.wav", 384001), "I SEをミックス: lowest.wav",
                                                       "I ミックス音声を出力しました: " + output().string()}));
  // A refused rate gives a duration of 0; 80 frames at 8000 Hz give 0.01 s.
  EXPECT_EQ(wav_duration_s(dir / "slow_se.wav"), 0.0);
  EXPECT_EQ(wav_duration_s(dir / "lowest.wav"), 0.01);
}

TEST_F(MixTest, OnlyTheFirstTwoChannelsOfMusic) {
  // Channels 3 to 6 at 0.9 must not reach the mix.
  constant_wav(dir / "six.wav", 48000, 4800, {0.5f, -0.25f, 0.9f, 0.9f, 0.9f, 0.9f});
  events = {marker_event(EventType::BgmStart, 0.0, dir / "six.wav"), marker_event(EventType::BgmStop, 100.0)};
  ASSERT_TRUE(mix());
  Decoded out = decode(output());
  ASSERT_EQ(out.frames(), 4800u);
  EXPECT_EQ(out.left(10), to_pcm16(0.5f * 0.3f));
  EXPECT_EQ(out.right(10), to_pcm16(-0.25f * 0.3f));
}

TEST_F(MixTest, MissingMusicStillSetsTheLength) {
  events = {marker_event(EventType::BgmStart, 0.0, dir / "gone.wav"), marker_event(EventType::BgmStop, 2000.0)};
  ASSERT_TRUE(mix());
  Decoded out = decode(output());
  // The music's span from 0 to 2 s gives 96000 frames of silence although gone.wav does not exist,
  // and no warning is logged for it.
  ASSERT_EQ(out.frames(), 96000u);
  for (short s : out.samples) ASSERT_EQ(s, 0);
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"I voice=0 bgm=1 se=0 をミックス中...",
                                                       "I ミックス音声を出力しました: " + output().string()}));
}

TEST_F(MixTest, NothingToMixWritesNothing) {
  fs::create_directories(output().parent_path());
  test::write_file(output(), "earlier");
  events = {audio_event(dir / "missing.wav", 0.0, 1000.0, "", "", ""),
            marker_event(EventType::Se, 0.0, dir / "gone.wav"), marker_event(EventType::Paragraph, 0.0)};
  // None of the three events has an existing file, so a warning is logged before any counting and
  // the earlier file is kept.
  ASSERT_TRUE(mix());
  // A WAV with no frames exists, so it is counted, but it yields no samples; nothing is written
  // this time either.
  constant_wav(dir / "empty.wav", 48000, 0, {0.5f});
  events = {audio_event(dir / "empty.wav", 0.0, 0.0, "", "", "")};
  ASSERT_TRUE(mix());
  EXPECT_EQ(read_file(output()), "earlier");
  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{
                "W ミックス対象の音声・BGM・SEが存在しません。full_dialogue.wav の生成をスキップします。",
                "I voice=1 bgm=0 se=0 をミックス中...", "W 有効なサンプルがありません。"}));
}

TEST_F(MixTest, FolderErrorIsPassedUp) {
  constant_wav(dir / "a.wav", 48000, 10, {0.5f});
  // A file named project blocks the creation of the output folder.
  test::write_file(dir / "project", "a file where the project folder should be");
  events = {audio_event(dir / "a.wav", 0.0, 1.0, "", "", "")};
  auto failed = mix();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "フォルダを作成できません: " + (dir / "project").string() + ": Not a directory (os error 20)");
}

TEST_F(MixTest, MixLongerThanAWavFileIsRefusedBeforeAllocating) {
  constant_wav(dir / "a.wav", 48000, 10, {0.5f});
  // 100 hours at 48000 Hz is 17.28 billion frames. The mix is refused with an error before
  // anything is allocated or created.
  events = {audio_event(dir / "a.wav", 360000000.0, 1.0, "", "", "")};  // 100 hours: 138 GB of frames
  auto failed = mix();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "ファイルを書き込めません: " + output().string() + ": too many frames for a WAV file");
  EXPECT_FALSE(fs::exists(output()));
}

// A music or effects file that the mix cannot use is left out with a warning
// that says why, and the rest mixes as without it: a float sample that is
// not finite or beyond 1000 (it would rule the peak normalisation), samples
// that cannot be decoded, a file that is no RIFF/WAVE file or breaks off in
// its header, a folder. Up to the limit a float file mixes as it is, over
// full scale included.
TEST_F(MixTest, MusicAndEffectsThatCannotBeUsedAreLeftOutWithAWarning) {
  constant_wav(dir / "voice.wav", 48000, 4800, {0.25f});
  auto float_layout = wav_layout(2, 48000, 32);
  float_layout.format_tag = 3;
  auto write_float = [&](const fs::path& path, float value) {
    std::vector<float> samples(2 * 2400, 0.1f);
    // The bad value sits in the left channel of frame 600, the index the expected reason is built
    // with.
    samples[2 * 600] = value;
    test::write_file(path, test::float_wav(float_layout, samples));
  };
  const core::TimelineEvent voice = audio_event(dir / "voice.wav", 0.0, 100.0, "", "", "");
  events = {voice};
  ASSERT_TRUE(mix());
  // The hash of the voice mixed alone; each unusable file below must leave exactly these bytes.
  const std::string alone = test::sha256_file(output());

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string reason;
  };
  std::vector<Case> cases;
  for (const auto& [name, value, text] : test::unusable_floats())
    cases.push_back({text, [&, value = value](const fs::path& path) { write_float(path, value); },
                     test::unusable_sample_reason(text, 600)});
  auto with_data = [](test::WavLayout layout, std::size_t bytes) {
    return [layout, bytes](const fs::path& path) {
      test::write_file(path, test::wav_with_data(layout, std::string(bytes, '\1')));
    };
  };
  auto double_float = wav_layout(2, 48000, 64);
  double_float.format_tag = 3;
  auto mu_law = wav_layout(1, 8000, 8);
  mu_law.format_tag = 7;
  // A valid 16-bit file reused by the RF64, truncated and unreadable cases.
  const std::string riff = test::pcm_wav(wav_layout(1, 48000), std::vector<std::int32_t>(480, 1000));
  cases.push_back(
      {"64-bit float", with_data(double_float, 8 * 2 * 480), "unsupported floating-point sample width of 64 bits"});
  cases.push_back(
      {"40-bit integer", with_data(wav_layout(1, 48000, 40), 5 * 480), "unsupported integer sample width of 40 bits"});
  cases.push_back({"mu-law", with_data(mu_law, 800), "unsupported WAV format tag 7"});
  cases.push_back(
      {"lone sample", with_data(wav_layout(2, 48000), 2 * 3), "the last frame of the WAV file holds a single sample"});
  // Only the first four bytes change, so everything after the RIFF tag is a proper file.
  cases.push_back({"RF64", [&](const fs::path& path) { test::write_file(path, "RF64" + riff.substr(4)); },
                   "RF64 WAV files are not supported"});
  cases.push_back(
      {"text", [](const fs::path& path) { test::write_file(path, "not a sound\n"); }, "not a RIFF/WAVE file"});
  cases.push_back({"empty", [](const fs::path& path) { test::write_file(path, ""); }, "not a RIFF/WAVE file"});
  // 30 bytes end inside the fmt chunk.
  cases.push_back({"cut in the header", [&](const fs::path& path) { test::write_file(path, riff.substr(0, 30)); },
                   "unexpected end of file in the fmt chunk"});
  cases.push_back({"folder", [](const fs::path& path) { fs::create_directory(path); }, "Is a directory (os error 21)"});
  if (::geteuid() != 0)  // root reads any file
    cases.push_back({"unreadable",
                     [&](const fs::path& path) {
                       test::write_file(path, riff);
                       fs::permissions(path, fs::perms::none);
                     },
                     "Permission denied (os error 13)"});

  for (const Case& c : cases) {
    for (EventType type : {EventType::Se, EventType::BgmStart}) {
      SCOPED_TRACE(c.name + (type == EventType::Se ? " effect" : " music"));
      // remove_all also clears the folder that the folder case leaves behind.
      fs::remove_all(dir / "bad.wav");
      c.write(dir / "bad.wav");
      // The bad file is placed at 10 ms, first as an effect, then as music.
      events = {voice, marker_event(type, 10.0, dir / "bad.wav")};
      log->clear();
      ASSERT_TRUE(mix());
      // The same hash as the voice alone: the bad file adds neither sound nor length.
      EXPECT_EQ(test::sha256_file(output()), alone);
      const auto messages = log->messages();
      ASSERT_EQ(messages.size(), 3u);
      EXPECT_EQ(messages[1], "W 読み込みスキップ: " + (dir / "bad.wav").string() + " (" + c.reason + ")");
      // wav_duration_s reports 0 for every unusable file.
      EXPECT_EQ(wav_duration_s(dir / "bad.wav"), 0.0);
    }
  }

  // 8-bit, and 24-bit, 32-bit integer and float samples behind the extensible header, are mixed.
  for (const std::uint16_t bits : {8, 24, 32}) {
    for (const std::uint16_t sub_format : {1, 3}) {
      // Float samples are tried at 32 bits only.
      if (sub_format == 3 && bits != 32) continue;
      SCOPED_TRACE(fmt::format("{} bits, sub-format {}", bits, sub_format));
      auto layout = wav_layout(1, 48000, bits);
      // 8-bit keeps the plain header; wider samples use the extensible tag 0xFFFE, with the
      // sub-format choosing integer (1) or float (3).
      if (bits > 8) layout.format_tag = 0xFFFE;
      layout.sub_format = sub_format;
      // 1 << (bits − 2) is half of full scale at each width, so every case plays at 0.5, as the
      // float case does.
      test::write_file(dir / "good.wav", sub_format == 3
                                             ? test::float_wav(layout, std::vector<float>(480, 0.5f))
                                             : test::pcm_wav(layout, std::vector<std::int32_t>(480, 1 << (bits - 2))));
      events = {voice, marker_event(EventType::Se, 10.0, dir / "good.wav")};
      log->clear();
      ASSERT_TRUE(mix());
      EXPECT_EQ(log->messages().at(1), "I SEをミックス: good.wav");
      EXPECT_DOUBLE_EQ(wav_duration_s(dir / "good.wav"), 0.01);
      // The effect starts at 10 ms, frame 480; ten frames later voice 0.25 and effect 0.5 sum to
      // 0.75.
      EXPECT_EQ(decode(output()).left(480 + 10), to_pcm16(0.25f + 0.5f));
    }
  }

  // 4.0 stays in: the effect is mixed, and the normalisation divides by its peak.
  write_float(dir / "loud.wav", 4.0f);
  events = {voice, marker_event(EventType::Se, 10.0, dir / "loud.wav")};
  log->clear();
  ASSERT_TRUE(mix());
  EXPECT_EQ(log->messages().at(1), "I SEをミックス: loud.wav");
  // 2400 frames at 48000 Hz is 0.05 s.
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "loud.wav"), 0.05);
  Decoded out = decode(output());
  // Frame 600 of the effect lands at 480 + 600, where 4.0 plus the voice's 0.25 is the peak. That
  // frame becomes full scale and the voice alone elsewhere becomes 0.25 / 4.25.
  EXPECT_EQ(out.left(480 + 600), 32767);
  EXPECT_EQ(out.left(100), to_pcm16(0.25f / (4.0f + 0.25f)));
}

// A music or effects file whose data chunk claims more than the file holds
// plays for what it holds, exactly as the same file with a true header.
TEST_F(MixTest, SoundFilesClaimingMoreThanTheyHoldPlayForWhatTheyHold) {
  constant_wav(dir / "voice.wav", 48000, 96000, {0.25f});
  std::vector<std::int32_t> tone;
  // A sawtooth of period 96 running from -9600 up to 9400, so any shift or cut in the file would
  // change the bytes.
  for (int i = 0; i < 48000; ++i) tone.push_back((i % 96) * 200 - 9600);
  test::write_file(dir / "true.wav", test::pcm_wav(wav_layout(1, 48000), tone));
  for (EventType type : {EventType::Se, EventType::BgmStart}) {
    events = {audio_event(dir / "voice.wav", 0.0, 2000.0, "", "", ""), marker_event(type, 500.0, dir / "true.wav")};
    // The mix with a true header is the reference for both claimed sizes.
    ASSERT_TRUE(mix(0.0, 0.2));
    const std::string expected = test::sha256_file(output());
    // Both sizes are far beyond the 96000 bytes present; 0xFFFFFFFF is the largest a 32-bit field
    // holds.
    for (std::uint32_t claimed : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(claimed) + (type == EventType::Se ? " effect" : " music"));
      auto layout = wav_layout(1, 48000);
      layout.data_size = claimed;
      test::write_file(dir / "claims.wav", test::pcm_wav(layout, tone));
      EXPECT_DOUBLE_EQ(wav_duration_s(dir / "claims.wav"), 1.0);
      events = {audio_event(dir / "voice.wav", 0.0, 2000.0, "", "", ""), marker_event(type, 500.0, dir / "claims.wav")};
      ASSERT_TRUE(mix(0.0, 0.2));
      EXPECT_EQ(test::sha256_file(output()), expected);
      // The voice's 2 s sets the length in every case.
      EXPECT_EQ(decode(output()).frames(), 96000u);
    }
  }
}

// Samples from integers only (two ramps and a noise burst), so the input
// bytes do not depend on the machine's maths library.
std::vector<std::int32_t> pattern(size_t frames, int channels, std::uint32_t seed) {
  std::vector<std::int32_t> samples;
  std::uint32_t state = seed;
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // A linear congruential step; state >> 19 keeps the top 13 bits, 0 to 8191.
      state = state * 1664525u + 1013904223u;
      // Each channel ramps with its own step, (i × (7 + c)) mod 997, scaled to -12000 through
      // 11904.
      const auto ramp = static_cast<std::int32_t>((i * (7 + c)) % 997) * 24 - 12000;
      // Noise of -4096 to 4095 is added in every other block of 500 frames.
      samples.push_back(ramp + ((i / 500) % 2 == 1 ? static_cast<std::int32_t>(state >> 19) - 4096 : 0));
    }
  }
  return samples;
}

// Voices, music with a crossfade and effects at several rates, loud enough to
// be normalised; the mixed bytes pinned by their SHA-256.
TEST_F(MixTest, MixedBytesAreUnchanged) {
  test::write_file(dir / "v1.wav", test::pcm_wav(wav_layout(2, 48000), pattern(30000, 2, 1)));
  test::write_file(dir / "v2.wav", test::pcm_wav(wav_layout(1, 24000), pattern(14000, 1, 2)));
  test::write_file(dir / "v3.wav", test::pcm_wav(wav_layout(2, 44100), pattern(20000, 2, 3)));
  test::write_file(dir / "m1.wav", test::pcm_wav(wav_layout(2, 44100), pattern(30000, 2, 4)));
  test::write_file(dir / "m2.wav", test::pcm_wav(wav_layout(1, 48000), pattern(25000, 1, 5)));
  test::write_file(dir / "se.wav", test::pcm_wav(wav_layout(1, 22050), pattern(6000, 1, 6)));
  // Voices and music at several rates and a 22050 Hz effect used twice, so resampling, the
  // crossfade at 1.5 s and the effect fade all reach the bytes.
  events = {marker_event(EventType::BgmStart, 0.0, dir / "m1.wav"),
            audio_event(dir / "v1.wav", 100.0, 625.0, "", "", ""),
            audio_event(dir / "v2.wav", 400.0, 583.0, "", "", ""),
            marker_event(EventType::Se, 700.0, dir / "se.wav"),
            marker_event(EventType::BgmStart, 1500.0, dir / "m2.wav"),
            audio_event(dir / "v3.wav", 1200.0, 453.0, "", "", ""),
            audio_event(dir / "v1.wav", 1210.5, 625.0, "", "", ""),
            marker_event(EventType::Se, 2500.0, dir / "se.wav"),
            marker_event(EventType::BgmStop, 3200.0)};
  ASSERT_TRUE(mix(0.8, 0.1));
  // Any change in how the mix computes samples changes this hash.
  EXPECT_EQ(test::sha256_file(output()), "7d5173685551b1aa09f9bb06e23e5fc5055c753d7460d5602cff1f520bb05c11");
  Decoded out = decode(output());
  short peak = 0;
  // The largest absolute sample must reach 32767, which shows the peak normalisation ran.
  for (short s : out.samples) peak = std::max<short>(peak, static_cast<short>(std::abs(s)));
  EXPECT_EQ(peak, 32767);  // normalised
}

TEST(LoadWavStereo, ChannelLayoutsAndRates) {
  test::TempDir dir("krn_load_stereo");
  auto load = [&](const std::string& name, const test::WavLayout& layout, std::vector<std::int32_t> samples,
                  std::uint32_t rate = 0) {
    test::write_file(dir / name, test::pcm_wav(layout, samples));
    return load_wav_stereo(dir / name, rate == 0 ? layout.sample_rate : rate);
  };
  using F = audio::Frame;
  // Mono is doubled into both channels, and 16384 reads as 0.5.
  EXPECT_EQ(load("mono.wav", wav_layout(1, 8000), {16384, -8192}).value(),
            (std::vector<F>{{0.5f, 0.5f}, {-0.25f, -0.25f}}));
  EXPECT_EQ(load("stereo.wav", wav_layout(2, 8000), {16384, -8192}).value(), (std::vector<F>{{0.5f, -0.25f}}));
  // In 8-bit, 64 reads as 0.5 and -128 as -1.0.
  EXPECT_EQ(load("8bit.wav", wav_layout(1, 8000, 8), {64, -128}).value(),
            (std::vector<F>{{0.5f, 0.5f}, {-1.0f, -1.0f}}));
  // Three channels: the first two of each group, and of an incomplete last group of two.
  EXPECT_EQ(load("three.wav", wav_layout(3, 8000), {16384, 8192, 1, -16384, -8192}).value(),
            (std::vector<F>{{0.5f, 0.25f}, {-0.5f, -0.25f}}));
  // Two channels with three samples leave the last frame incomplete, so the load fails.
  auto lone = load("lone.wav", wav_layout(2, 8000), {1, 2, 3});
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(), "the last frame of the WAV file holds a single sample");
  // A missing file gives an error, not an empty result.
  EXPECT_FALSE(load_wav_stereo(dir / "missing.wav", 8000));

  // The last argument is the target rate: 2205 frames at 22050 Hz become 4800 frames at 48000 Hz,
  // 0.1 s either way.
  auto resampled = load("rate.wav", wav_layout(2, 22050), std::vector<std::int32_t>(2 * 2205, 8192), 48000);
  ASSERT_TRUE(resampled);
  EXPECT_EQ(resampled->size(), 4800u);
}

}  // namespace
}  // namespace krn::exporter
