/*
 * Checks two functions against hand-worked numbers. bgm_placements turns timelines of music start
 * and stop markers and spoken lines into placements, compared field by field with a tolerance for
 * computed spans. wav_duration_s reads a playing time from WAV headers and gives 0 for files the
 * mix cannot use: unreadable files, files of undecodable widths and files with out-of-range rates.
 */
#include "krn/export/bgm.hpp"

#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "temp_dir.hpp"

namespace krn::exporter {
namespace {

using namespace testing;

// Builds an expected placement in BgmPlacement's field order: path, event index, timeline start
// and length, mix start and length, fade in and fade out, all in seconds.
BgmPlacement placement(fs::path path, size_t index, double start, double length, double mix_start, double mix_length,
                       double fade_in, double fade_out) {
  return {std::move(path), index, start, length, mix_start, mix_length, fade_in, fade_out};
}

TEST(BgmPlacements, SegmentsAndCrossfades) {
  test::TempDir dir("krn_bgm");
  // Two channels at 8000 Hz with 64000 samples make 32000 frames, which is the 4 s that the "after
  // the last sound" case expects.
  test::write_file(dir / "four.wav", test::pcm_wav(wav_layout(2, 8000), std::vector<std::int32_t>(2 * 32000)));
  auto line_to = [](double end_ms) { return audio_event("v.wav", 0.0, end_ms, "", "", ""); };
  auto start = [](double ms, fs::path path = "m.wav") { return marker_event(EventType::BgmStart, ms, path); };
  auto stop = [](double ms) { return marker_event(EventType::BgmStop, ms); };

  struct Case {
    const char* what;
    double crossfade_s;
    std::vector<core::TimelineEvent> events;
    std::vector<BgmPlacement> expected;
  };
  // In the crossfade case, a's mix runs 1 s past the change (half the 2 s crossfade) and b's
  // starts 1 s before it, so each lasts 11 s. The 1.2 s middle segment instead extends 0.4 s, a
  // third of its length, on each side and fades over 0.8 s, while its neighbours keep the full 1 s
  // and 2 s. Event indices count every event in the list, spoken lines and stops included.
  const std::vector<Case> cases = {
      {"open to the end of the timeline",
       2.0,
       {start(0.0), line_to(12500.0)},
       {placement("m.wav", 0, 0.0, 12.5, 0.0, 12.5, 0.0, 0.0)}},
      {"change with a crossfade",
       2.0,
       {start(0.0, "a.wav"), start(10000.0, "b.wav"), line_to(20000.0)},
       {placement("a.wav", 0, 0.0, 10.0, 0.0, 11.0, 0.0, 2.0), placement("b.wav", 1, 10.0, 10.0, 9.0, 11.0, 2.0, 0.0)}},
      {"short middle segment: a third each side",
       2.0,
       {line_to(20000.0), start(0.0), start(5000.0), start(6200.0)},
       {placement("m.wav", 1, 0.0, 5.0, 0.0, 6.0, 0.0, 2.0), placement("m.wav", 2, 5.0, 1.2, 4.6, 2.0, 0.8, 0.8),
        placement("m.wav", 3, 6.2, 13.8, 5.2, 14.8, 2.0, 0.0)}},
      {"no crossfade",
       0.0,
       {start(0.0), start(3000.0), stop(5000.0)},
       {placement("m.wav", 0, 0.0, 3.0, 0.0, 3.0, 0.0, 0.0), placement("m.wav", 1, 3.0, 2.0, 3.0, 2.0, 0.0, 0.0)}},
      {"stops without music are ignored",
       2.0,
       {stop(0.0), start(1000.0), stop(2000.0), stop(3000.0), line_to(9000.0)},
       {placement("m.wav", 1, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0)}},
      {"start and stop at one instant",
       2.0,
       {start(1000.0), stop(1000.0)},
       {placement("m.wav", 0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0)}},
      {"after the last sound: the file's playing time",
       2.0,
       {line_to(1000.0), start(1000.0, dir / "four.wav")},
       {placement(dir / "four.wav", 1, 1.0, 4.0, 1.0, 4.0, 0.0, 0.0)}},
      {"after the last sound, unreadable file: 30 s",
       2.0,
       {start(0.0, dir / "missing.wav")},
       {placement(dir / "missing.wav", 0, 0.0, 30.0, 0.0, 30.0, 0.0, 0.0)}},
      {"start without a file",
       2.0,
       {start(0.0, ""), line_to(2000.0)},
       {placement("", 0, 0.0, 2.0, 0.0, 2.0, 0.0, 0.0)}},
      {"no music", 2.0, {line_to(1000.0), stop(0.0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exporter exporter{dir.path(), c.events, c.crossfade_s, 0.0, 48000, false};
    auto placements = bgm_placements(exporter);
    // A fatal failure here ends the whole test, because the loop below indexes the expected
    // placements by the size of the ones produced.
    ASSERT_EQ(placements.size(), c.expected.size());
    for (size_t i = 0; i < placements.size(); ++i) {
      const auto& got = placements[i];
      const auto& want = c.expected[i];
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(got.event_index, want.event_index);
      EXPECT_DOUBLE_EQ(got.start_s, want.start_s);
      // Lengths come from subtractions such as 6.2 - 5.0, which are not exact in binary, hence the
      // tolerance.
      EXPECT_NEAR(got.length_s, want.length_s, 1e-12);
      EXPECT_NEAR(got.mix_start_s, want.mix_start_s, 1e-12);
      EXPECT_NEAR(got.mix_length_s, want.mix_length_s, 1e-12);
      EXPECT_NEAR(got.fade_in_s, want.fade_in_s, 1e-12);
      EXPECT_NEAR(got.fade_out_s, want.fade_out_s, 1e-12);
    }
  }
}

TEST(WavDuration, FromTheHeaderAlone) {
  test::TempDir dir("krn_wav_duration");
  // 144000 samples in two channels make 72000 frames, which is 1.5 s at 48000 Hz.
  test::write_file(dir / "stereo.wav", test::pcm_wav(wav_layout(2, 48000), std::vector<std::int32_t>(2 * 72000)));
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "stereo.wav"), 1.5);
  // Five samples in three channels make one whole frame; three in two end in
  // a lone sample, which the mix refuses.
  test::write_file(dir / "odd.wav", test::pcm_wav(wav_layout(3, 8000), std::vector<std::int32_t>(5)));
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "odd.wav"), 1.0 / 8000);
  test::write_file(dir / "lone.wav", test::pcm_wav(wav_layout(2, 8000), std::vector<std::int32_t>(3)));
  EXPECT_EQ(wav_duration_s(dir / "lone.wav"), 0.0);
  test::write_file(dir / "24bit.wav", test::pcm_wav(wav_layout(1, 8000, 24), std::vector<std::int32_t>(2000)));
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "24bit.wav"), 0.25);
  // A header that claims more than the file holds counts for what it holds.
  auto claimed = wav_layout(1, 8000);
  claimed.data_size = 32000;
  // Only 10 samples follow the header's larger claim, so the duration is 10 / 8000 s.
  test::write_file(dir / "short.wav", test::pcm_wav(claimed, std::vector<std::int32_t>(10)));
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "short.wav"), 10.0 / 8000);
  // Widths whose samples the reader cannot decode: the mix leaves such files out.
  auto wide_int = wav_layout(2, 8000, 40);
  test::write_file(dir / "40bit.wav", test::wav_with_data(wide_int, std::string(2 * 5 * 2000, '\0')));
  EXPECT_EQ(wav_duration_s(dir / "40bit.wav"), 0.0);
  auto double_float = wav_layout(1, 8000, 64);
  // Format tag 3 marks IEEE float samples, here 64 bits wide.
  double_float.format_tag = 3;
  test::write_file(dir / "float64.wav", test::wav_with_data(double_float, std::string(8 * 4000, '\0')));
  EXPECT_EQ(wav_duration_s(dir / "float64.wav"), 0.0);
  // Rates outside 8000..384000 Hz make a file unusable, as unreadable is.
  for (std::uint32_t rate : {0u, 1u, 7999u, 384001u}) {
    test::write_file(dir / "odd_rate.wav", test::pcm_wav(wav_layout(1, rate), std::vector<std::int32_t>(10)));
    EXPECT_EQ(wav_duration_s(dir / "odd_rate.wav"), 0.0) << rate;
  }
  // 384 samples at the highest accepted rate last 0.001 s.
  test::write_file(dir / "highest.wav", test::pcm_wav(wav_layout(1, 384000), std::vector<std::int32_t>(384)));
  EXPECT_DOUBLE_EQ(wav_duration_s(dir / "highest.wav"), 0.001);
  test::write_file(dir / "text.wav", "not a wav file");
  EXPECT_EQ(wav_duration_s(dir / "text.wav"), 0.0);
  // A missing file gives 0 like an unreadable one, not an error.
  EXPECT_EQ(wav_duration_s(dir / "missing.wav"), 0.0);
}

}  // namespace
}  // namespace krn::exporter
