/*
 * Tests export_srt, which writes the SRT cues of spoken lines and paragraph markers into
 * timeline/subtitles<suffix>.srt. The cases cover a sample project checked against a golden file
 * and two outside parsers, the formatting of odd times, which events become cues and in what
 * order, and how suffixes and errors are handled. A last test makes every write fail for the SRT,
 * JSON and FCPXML exports and checks that none of them leaves a file behind.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "temp_dir.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/fcpxml.hpp"
#include "krn/platform/atomic_file.hpp"

namespace krn::exporter {
namespace {

using namespace testing;

TEST(ExportSrt, SampleProjectMatchesGoldenAndOutsideReaders) {
  test::TempDir root("krn_srt");
  SampleProject sample(root.path());
  Exporter exporter{sample.project, sample.events, 2.0, 0.3, 48000, false};
  LogCapture log;
  ASSERT_TRUE(export_srt(exporter, ""));
  fs::path srt = sample.project / "timeline/subtitles.srt";
  expect_golden("sample.srt", read_file(srt));
  // A successful export logs exactly one line, naming the written file.
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].target, "krn_export::exporter");
  EXPECT_EQ(log->messages()[0], "I SRT exported to: " + srt.string());

  // Debian's python3-srt and ffmpeg's subtitle demuxer see the same cues
  // (ffprobe has no duration for the markers' empty cues).
  ToolRun python =
      run_tool({"/usr/bin/python3", "-c",
                "import srt, sys\n"
                "for s in srt.parse(open(sys.argv[1], encoding='utf-8').read()):\n"
                "    print(s.index, int(s.start.total_seconds() * 1000), int(s.end.total_seconds() * 1000))\n",
                srt.string()});
  ASSERT_EQ(python.status, 0) << "python3-srt is needed (scripts/install-deps.sh)";
  // Each line gives a cue's index, start and end in milliseconds.
  EXPECT_EQ(python.output, "1 0 250\n2 0 0\n3 0 1500\n4 2000 3000\n5 2000 3250\n6 4200 4200\n7 360000000 360001000\n");
  ToolRun ffprobe = run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", srt.string()});
  ASSERT_EQ(ffprobe.status, 0);
  // ffprobe reports N/A as the duration of the zero-length marker cues.
  EXPECT_EQ(ffprobe.output,
            "0.000000,0.250000\n0.000000,N/A\n0.000000,1.500000\n2.000000,1.000000\n2.000000,1.250000\n"
            "4.200000,N/A\n360000.000000,1.000000\n");
}

// Exports the events into a fresh folder with zero for both numeric Exporter settings and returns
// the SRT text.
std::string srt_of(const std::vector<core::TimelineEvent>& events) {
  test::TempDir dir("krn_srt_case");
  Exporter exporter{dir.path(), events, 0.0, 0.0, 48000, false};
  EXPECT_TRUE(export_srt(exporter, ""));
  return read_file(dir / "timeline/subtitles.srt");
}

TEST(ExportSrt, TimesAreTruncatedMilliseconds) {
  struct Case {
    double start_ms, duration_ms;
    const char* times;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 3723004.5 ms truncates to 3723004 = 1 h + 2 min + 3 s + 4 ms. Negative times clamp to zero,
  // hours go past 99 without wrapping, and a NaN duration gives an end equal to the start.
  const Case cases[] = {
      {3723004.5, 1000.0, "01:02:03,004 --> 01:02:04,004"},
      {1001.0, 0.0, "00:00:01,000 --> 00:00:01,000"},  // 1.001 s times 1000 falls just short
      {-1500.0, 1000.0, "00:00:00,000 --> 00:00:00,000"},
      {360000000.0, 3600000.0, "100:00:00,000 --> 101:00:00,000"},
      {0.0, nan, "00:00:00,000 --> 00:00:00,000"},
      {0.0, 1e300, "00:00:00,000 --> 5124095576030:25:51,615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    auto event = audio_event("v.wav", c.start_ms, c.duration_ms, "t", "line", "A");
    EXPECT_EQ(srt_of({event}), std::string("1\n") + c.times + "\nline\n\n");
  }
}

TEST(ExportSrt, OnlySpokenLinesAndMarkersInStableStartOrder) {
  auto a = audio_event("a.wav", 5000.0, 100.0, "a", "A", "x");
  auto b = audio_event("b.wav", 5000.0, 50.0, "b", "B", "y");
  auto silent = audio_event("c.wav", 1000.0, 10.0, "c", "", "z");
  silent.display_text.reset();
  auto marker = marker_event(EventType::Paragraph, 5000.0, {}, "intro");
  // BGM and SE markers give no cues. The silent line still gets a cue with empty text and sorts
  // first at 1000 ms. At 5000 ms the marker, a and b keep their input order.
  EXPECT_EQ(srt_of({marker_event(EventType::BgmStart, 0.0, "m.wav"), marker, a, b, silent,
                    marker_event(EventType::Se, 0.0, "s.wav"), marker_event(EventType::BgmStop, 9.0)}),
            "1\n00:00:01,000 --> 00:00:01,010\n\n\n"
            "2\n00:00:05,000 --> 00:00:05,000\n[PARAGRAPH intro]\n\n"
            "3\n00:00:05,000 --> 00:00:05,100\nA\n\n"
            "4\n00:00:05,000 --> 00:00:05,050\nB\n\n");
  // No events give an empty file.
  EXPECT_EQ(srt_of({}), "");
  EXPECT_EQ(srt_of({marker_event(EventType::BgmStart, 0.0, "m.wav"), marker_event(EventType::Se, 1.0, "s.wav")}), "");
}

TEST(ExportSrt, SuffixAndErrors) {
  test::TempDir dir("krn_srt_errors");
  std::vector<core::TimelineEvent> events = {audio_event("a.wav", 0.0, 1.0, "a", "A", "x")};
  Exporter exporter{dir.path(), events, 0.0, 0.0, 48000, false};
  ASSERT_TRUE(export_srt(exporter, "_3"));
  EXPECT_TRUE(fs::exists(dir / "timeline/subtitles_3.srt"));
  EXPECT_FALSE(fs::exists(dir / "timeline/subtitles.srt"));

  // A cue that cannot be ordered writes nothing.
  events.push_back(audio_event("b.wav", std::numeric_limits<double>::quiet_NaN(), 1.0, "b", "B", "x"));
  exporter.events = events;
  auto unordered = export_srt(exporter, "");
  ASSERT_FALSE(unordered);
  EXPECT_EQ(unordered.error().message(), "subtitle cue of event 1 cannot be placed: its start time is not a number");
  EXPECT_FALSE(fs::exists(dir / "timeline/subtitles.srt"));

  // The folder cannot be made: the system's error below the folder's name.
  test::TempDir blocked("krn_srt_blocked");
  // A file named timeline blocks creation of the folder, which fails with ENOTDIR.
  test::write_file(blocked / "timeline", "a file, not a folder");
  exporter.output_dir = blocked.path();
  // Only the first event is kept, so the NaN event cannot cause this failure.
  exporter.events = std::span(events).first(1);
  auto failed = export_srt(exporter, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "フォルダを作成できません: " + (blocked / "timeline").string() + ": Not a directory (os error 20)");
}

// A full disk under every text export: no final file and no temporary one.
TEST(ExportText, FailedWritesLeaveNoFile) {
  test::TempDir dir("krn_text_full");
  std::vector<core::TimelineEvent> events = {audio_event("a.wav", 0.0, 1.0, "a", "A", "x")};
  Exporter exporter{dir.path(), events, 0.0, 0.0, 48000, false};
  // Every write fails with ENOSPC.
  platform::set_write_fault_for_tests([](std::size_t) { return ENOSPC; });
  auto srt = export_srt(exporter, "");
  auto json = export_json(exporter, "");
  auto fcpxml = export_fcpxml(exporter, "");
  platform::set_write_fault_for_tests(nullptr);
  const std::pair<const Result<void>*, const char*> results[] = {
      {&srt, "subtitles.srt"}, {&json, "timeline.json"}, {&fcpxml, "timeline.fcpxml"}};
  for (const auto& [result, name] : results) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().one_line(),
              "ファイルを書き込めません: " + (dir / "timeline" / name).string() + ": " + os_error_text(ENOSPC));
  }
  // Neither a final file nor a temporary one is left behind.
  EXPECT_TRUE(fs::is_empty(dir / "timeline"));
}

}  // namespace
}  // namespace krn::exporter
