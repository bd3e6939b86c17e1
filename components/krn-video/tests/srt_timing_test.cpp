/*
 * Tests for the SRT timing helpers, which run in a chain: scan_paragraph_markers finds the
 * [PARAGRAPH] marker cues in subtitle text and gives each an optional name and its start time in
 * seconds. paragraph_segments turns those times plus the audio's total length into back-to-back
 * slots, segment_durations measures each slot, and slot_frames turns the durations into whole
 * video frame counts.
 */
#include "krn/video/srt_timing.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace krn::video {
namespace {

// label is streamed with a failed expectation to name the case; expected holds (name, start
// seconds) pairs in the order the cues appear.
struct MarkerCase {
  const char* label;
  std::string text;
  std::vector<ParagraphMarker> expected;
};

// Only the cue's start time counts: "00:00:02,250 --> 00:00:03,000" gives 2.25, and 01:02:03,004
// is 3600 + 120 + 3 + 0.004 = 3723.004. A name is trimmed of Unicode spaces such as U+3000, and a
// name left empty becomes nullopt.
TEST(ScanParagraphMarkers, FindsMarkerCuesOnly) {
  const std::vector<MarkerCase> cases = {
      {"no markers", "1\n00:00:00,000 --> 00:00:01,000\nこんにちは\n\n", {}},
      {"plain and named, LF",
       "1\n00:00:05,000 --> 00:00:05,000\n[PARAGRAPH]\n\n"
       "2\n00:00:05,000 --> 00:00:06,000\n台詞\n\n"
       "3\n01:02:03,004 --> 01:02:03,004\n[PARAGRAPH 導入]\n\n",
       {{std::nullopt, 5.0}, {"導入", 3723.004}}},
      {"CR LF", "7\r\n00:00:12,500 --> 00:00:12,500\r\n[PARAGRAPH 二]\r\n\r\n", {{"二", 12.5}}},
      {"name trimmed of Unicode spaces",
       "1\n00:00:01,000 --> 00:00:01,000\n[PARAGRAPH  \u3000終わり\u3000 ]\n",
       {{"終わり", 1.0}}},
      {"space only is no name", "1\n00:00:01,000 --> 00:00:01,000\n[PARAGRAPH ]\n", {{std::nullopt, 1.0}}},
      {"line that merely begins with the marker",
       "4\n00:00:02,250 --> 00:00:03,000\n[PARAGRAPH] と言った\n",
       {{std::nullopt, 2.25}}},
      {"anything before the cue number", "x12\n00:00:00,001 --> 00:00:00,001\n[PARAGRAPH]", {{std::nullopt, 0.001}}},
      {"full-width digits are no marker", "1\n００:00:01,000 --> 00:00:01,000\n[PARAGRAPH]\n", {}},
      {"lower-case tag is no marker", "1\n00:00:01,000 --> 00:00:01,000\n[paragraph]\n", {}},
      {"missing closing bracket", "1\n00:00:01,000 --> 00:00:01,000\n[PARAGRAPH a\n]\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_paragraph_markers(c.text), c.expected) << c.label;
  }
}

// Markers 5 and 12.5 in 20 s give the boundaries 0, 5, 12.5 and 20, so there are three slots of 5,
// 7.5 and 7.5 seconds.
TEST(ParagraphSegments, SlotsFromMarkers) {
  const double markers[] = {5.0, 12.5};
  auto segments = paragraph_segments(markers, 20.0);
  ASSERT_TRUE(segments) << segments.error().one_line();
  EXPECT_EQ(*segments, (std::vector<ParagraphSegment>{{0, 5}, {5, 12.5}, {12.5, 20}}));
  EXPECT_EQ(segment_durations(*segments), (std::vector<double>{5, 7.5, 7.5}));

  // With no markers the whole audio is a single slot.
  auto whole = paragraph_segments({}, 3.25);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (std::vector<ParagraphSegment>{{0, 3.25}}));

  // A marker at the very end passes here; its empty slot is refused later.
  const double at_end[] = {20.0};
  auto last = paragraph_segments(at_end, 20.0);
  ASSERT_TRUE(last);
  // A marker equal to the total is accepted, and it leaves a last slot of zero length.
  EXPECT_EQ(segment_durations(*last), (std::vector<double>{20, 0}));
}

// Each marker must be at least zero, strictly above the previous boundary (the first boundary is
// 0), and no later than the total. Messages count markers from 1.
TEST(ParagraphSegments, RefusesBadMarkers) {
  struct Case {
    std::vector<double> markers;
    double total;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0.0}, 10, "1番目の[PARAGRAPH]マーカー時刻が単調増加していません: 0 は直前の境界 0 以下です"},
      {{2.5, 2.5}, 10, "2番目の[PARAGRAPH]マーカー時刻が単調増加していません: 2.5 は直前の境界 2.5 以下です"},
      {{3, 1.1}, 10, "2番目の[PARAGRAPH]マーカー時刻が単調増加していません: 1.1 は直前の境界 3 以下です"},
      {{1, 10.001}, 10, "2番目の[PARAGRAPH]マーカー時刻が音声総時間を超えています: 10.001 > 10"},
      {{-0.5}, 10, "1番目の[PARAGRAPH]マーカー時刻が負です: -0.5"},
      // The first failing marker decides, even when a later one is worse.
      {{12, -1}, 10, "1番目の[PARAGRAPH]マーカー時刻が音声総時間を超えています: 12 > 10"},
  };
  for (const auto& c : cases) {
    auto segments = paragraph_segments(c.markers, c.total);
    // ASSERT stops at the first case that wrongly succeeds, so error() is never read from a
    // success.
    ASSERT_FALSE(segments) << c.message;
    EXPECT_EQ(segments.error().one_line(), c.message);
  }
}

TEST(SlotFrames, SwitchesOnTheNearestFrameAndTheEndIsCovered) {
  struct Case {
    std::vector<double> durations;
    std::uint32_t fps;
    std::vector<std::uint64_t> frames;
  };
  const std::vector<Case> cases = {
      // Each 1.010 s slot alone would be 25 frames; the switches stay on time.
      {{1.01, 1.01, 1.01, 1.01}, 25, {25, 26, 25, 25}},
      {{1.0, 1.0}, 25, {25, 25}},
      // The audio's length as printed to the microsecond: no extra frame.
      {{20.2}, 25, {505}},
      {{0.013}, 25, {1}},
      // Shorter than a frame: none; the rest stay on their own boundaries.
      {{1.0, 0.01, 1.0}, 25, {25, 0, 26}},
      {{0.05, 0.05}, 30, {2, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_frames(c.durations, c.fps), c.frames) << c.durations.size();

  // However many slots come first, a switch is within half a frame.
  std::vector<double> many(3000, 1.013);
  auto frames = slot_frames(many, 25);
  std::uint64_t at = 0;
  for (size_t k = 0; k + 1 < many.size(); ++k) {
    at += frames[k];
    ASSERT_LE(std::abs(static_cast<double>(at) - (k + 1) * 1.013 * 25), 0.5 + 1e-6) << k;
  }
}

}  // namespace
}  // namespace krn::video
