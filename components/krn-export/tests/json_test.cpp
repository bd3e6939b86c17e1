/*
 * Checks the timeline JSON export. The sample project is compared with a golden file and read back
 * through nlohmann::json. The exact layout of an empty file and of a one-event file is pinned.
 * Further tests cover how each double is written, how paths and strings are encoded, and that a
 * blocked output folder comes back as an error value. json_of exports into one folder and reads
 * timeline/timeline.json back, so each call replaces the file left by the previous one.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export_fixture.hpp"
#include "temp_dir.hpp"
#include "krn/export/exporter.hpp"

namespace krn::exporter {
namespace {

using namespace testing;

TEST(ExportJson, SampleProjectMatchesGolden) {
  test::TempDir root("krn_json");
  SampleProject sample(root.path());
  Exporter exporter{sample.project, sample.events, 2.0, 0.3, 48000, false};
  LogCapture log;
  // The suffix lands in the file name, timeline_2.json, and in the logged path.
  ASSERT_TRUE(export_json(exporter, "_2"));
  fs::path json = sample.project / "timeline/timeline_2.json";
  std::string text = read_file(json);
  expect_golden("sample.json", sample.placeholders(text));
  EXPECT_EQ(log->messages(), std::vector<std::string>{"I timeline.json exported to: " + json.string()});

  // An ordinary reader gets every event back, in push order.
  auto parsed = nlohmann::json::parse(text);
  // Markers count as events too, both bgm_stop markers at 6000 ms included, so all 13 pushed
  // events come back.
  ASSERT_EQ(parsed["events"].size(), sample.events.size());
  // Index 4 is voice_0003, whose text holds a tab and a backslash and whose cast holds quotes;
  // both survive the round trip unchanged.
  EXPECT_EQ(parsed["events"][4]["text"], "せーの\t\\");
  EXPECT_EQ(parsed["events"][4]["cast"], "\"花子\"");
  // The last line's 360000000 ms start plus its 1000 ms duration; the line starting at -250 ms
  // does not pull the total down.
  EXPECT_EQ(parsed["total_ms"], 360001000.0);
}

std::string json_of(const std::vector<core::TimelineEvent>& events, const fs::path& output_dir) {
  // Zero crossfade and zero effect fade; the 44100 rate is what appears as sample_rate in the
  // file.
  Exporter exporter{output_dir, events, 0.0, 0.0, 44100, false};
  EXPECT_TRUE(export_json(exporter, ""));
  return read_file(output_dir / "timeline/timeline.json");
}

TEST(ExportJson, EmptyTimelineAndBareEvent) {
  test::TempDir dir("krn_json_empty");
  // Keys come out in alphabetical order, indented by two spaces, with no final newline. A bgm_stop
  // marker carries only duration, type and start, and its start of -2.5 still leaves total_ms at
  // 0.0.
  EXPECT_EQ(json_of({}, dir.path()),
            "{\n  \"events\": [],\n  \"sample_rate\": 44100,\n  \"total_ms\": 0.0,\n  \"version\": 1\n}");
  // Starts before zero never make the total negative.
  EXPECT_EQ(json_of({marker_event(EventType::BgmStop, -2.5)}, dir.path()),
            "{\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"duration_ms\": 0.0,\n"
            "      \"event_type\": \"bgm_stop\",\n"
            "      \"start_ms\": -2.5\n"
            "    }\n"
            "  ],\n"
            "  \"sample_rate\": 44100,\n"
            "  \"total_ms\": 0.0,\n"
            "  \"version\": 1\n"
            "}");
}

TEST(ExportJson, FloatsAlwaysReadAsFloats) {
  test::TempDir dir("krn_json_floats");
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A double is written in its shortest round-trip digits and always reads as a float. It is plain
  // with a trailing .0 from 1e-5 up to below 1e16, and otherwise in exponent form without a plus
  // sign or leading zeros, as in 1e-7 or 1e16. The sign of -0.0 is kept, and NaN and both
  // infinities become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1500.0, "1500.0"},
      {2.25, "2.25"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {-3723004.5, "-3723004.5"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each value is the start of a bgm_stop marker, which is copied straight through, so only the
    // number writer is exercised.
    std::string text = json_of({marker_event(EventType::BgmStop, c.value)}, dir.path());
    EXPECT_NE(text.find(std::string("\"start_ms\": ") + c.text + "\n"), std::string::npos) << text;
  }
  // A total that is not a number is skipped; an infinite one is written as null.
  auto nan_end = audio_event("a.wav", 1.0, std::nan(""), "", "", "");
  // A start of 1.0 plus a NaN duration ends at NaN; such an end is skipped and the total stays at
  // 0.0.
  EXPECT_NE(json_of({nan_end}, dir.path()).find("\"total_ms\": 0.0,"), std::string::npos);
  auto endless = audio_event("a.wav", 1.0, inf, "", "", "");
  // 1.0 plus infinity is infinite, and the total is then written as null like any non-finite
  // number.
  EXPECT_NE(json_of({endless}, dir.path()).find("\"total_ms\": null,"), std::string::npos);
}

TEST(ExportJson, PathsAndStrings) {
  test::TempDir dir("krn_json_paths");
  fs::path project = dir / "out";
  // The text holds every short JSON escape, two other control bytes and DEL.
  auto inside =
      audio_event(project / "audio" / "voice_0001.wav", 0.0, 1.0, "a\"b\\c\n\r\t\b\f\x01\x1f\x7f", "表示", "役");
  auto outside = marker_event(EventType::BgmStart, 0.0, fs::path("C:\\My Music\\bgm.wav"));
  auto sibling = marker_event(EventType::Se, 0.0, dir / "out2" / "se.wav");  // not inside "out"
  auto odd = marker_event(EventType::Se, 0.0, project / "se\xFF.wav");
  std::string text = json_of({inside, outside, sibling, odd}, project);
  // A path inside the output folder is written relative to it, with forward slashes.
  EXPECT_NE(text.find("\"path\": \"audio/voice_0001.wav\""), std::string::npos);
  // A path outside the project keeps its full form, with its backslashes turned into forward
  // slashes.
  EXPECT_NE(text.find("\"path\": \"C:/My Music/bgm.wav\""), std::string::npos);
  // The folder out2 starts with the same letters as out but is a different folder, so its path
  // stays absolute.
  EXPECT_NE(text.find("\"path\": \"" + (dir / "out2/se.wav").string() + "\""), std::string::npos);
  // The invalid byte 0xFF is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_NE(text.find("\"path\": \"se\xEF\xBF\xBD.wav\""), std::string::npos);
  EXPECT_NE(text.find("\"text\": \"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"display_text\": \"表示\""), std::string::npos);
}

TEST(ExportJson, FolderErrorIsPassedUp) {
  test::TempDir dir("krn_json_blocked");
  // A plain file named timeline takes the place of the output folder, so creating that folder
  // fails.
  test::write_file(dir / "timeline", "");
  Exporter exporter{dir.path(), {}, 0.0, 0.0, 48000, false};
  auto failed = export_json(exporter, "");
  ASSERT_FALSE(failed);
  // export_json returns the failure as a value rather than throwing; its one line joins the
  // message, the path, and the OS error text with its number.
  EXPECT_EQ(failed.error().one_line(),
            "フォルダを作成できません: " + (dir / "timeline").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace krn::exporter
