/*
 * Checks the Final Cut XML export in several ways. The sample project is compared with a golden
 * file and passed through xmllint. The exact text of an empty timeline is pinned, along with how
 * far the sequence length reaches. Each asset's src must be a file URL that an outside URL parser
 * maps back to its file. The helpers for URLs, XML escaping, asset and clip lines and tick counts
 * are tested directly. Every time is an integer count over a 30000 base, so a 29.97 fps export may
 * differ from the 30 fps one only in its format line.
 */
#include "krn/export/fcpxml.hpp"

#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "temp_dir.hpp"
#include "krn/export/exporter.hpp"

namespace krn::exporter {
namespace {

using namespace testing;

// The placeholders step swaps both the canonical and the given spelling of this temporary root for
// {root}, so the golden file does not depend on where the test runs.
TEST(ExportFcpxml, SampleProjectMatchesGoldenAndIsWellFormed) {
  test::TempDir root("krn_fcpxml");
  SampleProject sample(root.path());
  Exporter exporter{sample.project, sample.events, 2.0, 0.3, 48000, false};
  LogCapture log;
  ASSERT_TRUE(export_fcpxml(exporter, ""));
  fs::path fcpxml = sample.project / "timeline/timeline.fcpxml";
  std::string text = read_file(fcpxml);
  expect_golden("sample.fcpxml", sample.placeholders(text));
  EXPECT_EQ(log->messages(), std::vector<std::string>{"I FCPXML exported to: " + fcpxml.string()});
  // With --noout, xmllint prints nothing and exits 0 only for a well-formed document; if xmllint
  // cannot be started, run_tool leaves the status at -1 and the check fails too.
  ToolRun xmllint = run_tool({"xmllint", "--noout", fcpxml.string()});
  EXPECT_EQ(xmllint.status, 0) << "xmllint (libxml2-utils) refused the document or is missing";

  // 29.97 fps changes the format only; every time stays on the 30000 base.
  exporter.fcpxml_2997fps = true;
  // The suffix goes into the file name, timeline_1.fcpxml, so the 30 fps file is still there to
  // compare against.
  ASSERT_TRUE(export_fcpxml(exporter, "_1"));
  std::string ntsc = read_file(sample.project / "timeline/timeline_1.fcpxml");
  EXPECT_EQ(ntsc, replace_all(text, "name=\"FFVideoFormat1080p30\" frameDuration=\"1000/30000s\"",
                              "name=\"FFVideoFormat1080p2997\" frameDuration=\"1001/30000s\""));
  // Makes sure the replacement above actually matched; if it had matched nothing, the equality
  // would hold trivially.
  EXPECT_NE(ntsc, text);
}

TEST(ExportFcpxml, EmptyTimeline) {
  test::TempDir dir("krn_fcpxml_empty");
  Exporter exporter{dir.path(), {}, 2.0, 0.3, 48000, false};
  ASSERT_TRUE(export_fcpxml(exporter, ""));
  // With no events the asset list and the gap's clip list are empty, which leaves lines that hold
  // only indentation, and both durations are 0/30000s.
  EXPECT_EQ(read_file(dir / "timeline/timeline.fcpxml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE fcpxml>\n"
            "<fcpxml version=\"1.8\">\n"
            "    <resources>\n"
            "        <format id=\"r1\" name=\"FFVideoFormat1080p30\" frameDuration=\"1000/30000s\"/>\n"
            "        \n"
            "    </resources>\n"
            "    <library>\n"
            "        <event name=\"VoiceProduction\">\n"
            "            <project name=\"ScriptTimeline\">\n"
            "                <sequence format=\"r1\" duration=\"0/30000s\">\n"
            "                    <spine>\n"
            "                        <gap name=\"Gap\" offset=\"0s\" duration=\"0/30000s\">\n"
            "                            \n"
            "                        </gap>\n"
            "                    </spine>\n"
            "                </sequence>\n"
            "            </project>\n"
            "        </event>\n"
            "    </library>\n"
            "</fcpxml>");
}

TEST(ExportFcpxml, LengthCoversMusicAndEffects) {
  test::TempDir dir("krn_fcpxml_length");
  test::write_file(dir / "se.wav", test::pcm_wav(wav_layout(1, 8000), std::vector<std::int32_t>(24000)));
  std::vector<core::TimelineEvent> events = {
      audio_event("v.wav", 0.0, 1000.0, "", "", ""),
      marker_event(EventType::BgmStart, 0.0, ""),    // no file: no asset, still a clip
      marker_event(EventType::BgmStart, 500.0, ""),  // crossfade tail of the first runs to 0.5 + 1/6 s
      marker_event(EventType::BgmStop, 1000.0),
      marker_event(EventType::Se, 1500.0, dir / "se.wav"),  // ends at 4.5 s
  };
  Exporter exporter{dir.path(), events, 2.0, 0.0, 48000, false};
  ASSERT_TRUE(export_fcpxml(exporter, ""));
  std::string text = read_file(dir / "timeline/timeline.fcpxml");
  // 4.5 s × 30000 = 135000. The effect at 1.5 s plays 24000 samples at 8000 Hz, which is 3 s, and
  // ends after the 1 s voice and the music, so it sets the sequence length.
  EXPECT_NE(text.find("<sequence format=\"r1\" duration=\"135000/30000s\">"), std::string::npos) << text;
  // The first music marker has an empty path, so no asset a1 is written, yet its clip below still
  // refers to a1.
  EXPECT_EQ(text.find("<asset id=\"a1\""), std::string::npos);
  // Ids and lanes follow the event's index: event 1 gives ref a1 on lane 2 and event 4 gives a4 on
  // lane 5. This music clip lasts 15000/30000s = 0.5 s, up to where the next music starts.
  EXPECT_NE(text.find("<audio ref=\"a1\" lane=\"2\" offset=\"0/30000s\" duration=\"15000/30000s\" role=\"music\"/>"),
            std::string::npos);
  EXPECT_NE(text.find("<audio ref=\"a4\" lane=\"5\" offset=\"45000/30000s\" duration=\"90000/30000s\" "
                      "role=\"effects\"/>"),
            std::string::npos);
}

// What an editor does with timeline.fcpxml: read each asset's src as a URL,
// decode its path and open that file.
TEST(ExportFcpxml, EverySourceUrlNamesItsFile) {
  test::TempDir root("krn_fcpxml_urls");
  const fs::path project = root / "my #1 50%";
  // The folder names carry #, %, a space, a backslash and ?, characters that would split a URL
  // into query or fragment or be read as escapes if left raw.
  const fs::path media = project / "a\\b?c";
  // The name 100%25.wav checks that a literal %25 is escaped again, so unquoting gives %25 back
  // and not %.
  std::vector<fs::path> files = {project / "audio/voice #1.wav", project / "audio/50%.wav", media / "音 声.wav",
                                 media / "x\\y?.wav", media / "100%25.wav"};
  std::vector<core::TimelineEvent> events;
  for (const fs::path& file : files) {
    fs::create_directories(file.parent_path());
    test::write_file(file, test::pcm_wav(wav_layout(1, 1000), std::vector<std::int32_t>(1000)));
    events.push_back(marker_event(EventType::Se, 0.0, file));
  }
  Exporter exporter{project, events, 2.0, 0.0, 48000, false};
  ASSERT_TRUE(export_fcpxml(exporter, ""));

  // The script prints the decoded path of each asset in document order. It prints "wrong: " and
  // the raw src instead when the URL has another scheme, a host, a query or a fragment, or names
  // no existing file.
  ToolRun python = run_tool({"/usr/bin/python3", "-c", R"(
import os, sys, urllib.parse, xml.etree.ElementTree as ET
for asset in ET.parse(sys.argv[1]).getroot().iter("asset"):
    url = urllib.parse.urlsplit(asset.get("src"))
    path = urllib.parse.unquote(url.path)
    ok = url.scheme == "file" and not url.netloc and not url.query and not url.fragment and os.path.isfile(path)
    sys.stdout.buffer.write(os.fsencode(path if ok else "wrong: " + asset.get("src")) + b"\n")
)",
                             (project / "timeline/timeline.fcpxml").string()});
  // Status 0 means the document parsed and the script ran to its end; the verdicts for each asset
  // are in the output.
  ASSERT_EQ(python.status, 0) << python.output;
  std::string expected;
  // The expected paths are canonical, as file_url resolves links and "." before encoding, and they
  // come in the order of the events.
  for (const fs::path& file : files) expected += fs::canonical(file).string() + "\n";
  EXPECT_EQ(python.output, expected);
}

TEST(Fcpxml, FileUrlsAndEscaping) {
  test::TempDir dir("krn_file_url");
  test::write_file(dir / "a b.wav", "");
  fs::create_symlink(dir / "a b.wav", dir / "link.wav");
  std::string real = fs::canonical(dir / "a b.wav").string();
  struct Case {
    fs::path path;
    std::string url;
  };
  const Case cases[] = {
      // A backslash is part of a name here, not a folder separator.
      {"C:\\My Music\\bgm.wav", "file:///C:%5CMy Music%5Cbgm.wav"},
      {"\\\\?\\UNC\\srv\\a.wav", "file:///%5C%5C%3F%5CUNC%5Csrv%5Ca.wav"},
      {"/no/such/音.wav", "file:///no/such/音.wav"},
      {"/no/my #1 50%/a?.wav", "file:///no/my %231 50%25/a%3F.wav"},
      {"/no/tab\there\x7f.wav", "file:///no/tab%09here%7F.wav"},
      {"relative/missing.wav", "file:///relative/missing.wav"},
      {dir / "link.wav", "file://" + real},
      {dir / "." / "a b.wav", "file://" + real},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url(c.path), c.url) << c.path;

  // Apostrophes stay as they are, and an existing entity is escaped again rather than kept.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  // The name is the file name escaped for XML, and the src is the file URL escaped for XML after
  // its own percent-encoding.
  EXPECT_EQ(fcpxml_asset(3, "/no/R&B \"mix\".wav"),
            "<asset id=\"a3\" name=\"R&amp;B &quot;mix&quot;.wav\" src=\"file:///no/R&amp;B &quot;mix&quot;.wav\"/>");
  // A path with no usable file name, empty or ending in "..", gives no asset line at all.
  EXPECT_EQ(fcpxml_asset(0, ""), std::nullopt);
  EXPECT_EQ(fcpxml_asset(0, "dir/.."), std::nullopt);
  // The id is printed as a<id> and the lane is id + 1; offset and duration are raw tick counts.
  EXPECT_EQ(fcpxml_clip(7, 1, 2, "music"),
            "<audio ref=\"a7\" lane=\"8\" offset=\"1/30000s\" duration=\"2/30000s\" role=\"music\"/>");
  // Seconds times 30000, so 3.0 gives 90000; a negative time clamps to 0 and one far beyond the
  // range saturates at UINT64_MAX.
  EXPECT_EQ(fcpxml_ticks(3.0), 90000u);
  EXPECT_EQ(fcpxml_ticks(-1.0), 0u);
  EXPECT_EQ(fcpxml_ticks(1e300), UINT64_MAX);
}

}  // namespace
}  // namespace krn::exporter
