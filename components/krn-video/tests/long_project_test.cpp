// A project of many paragraphs: every one is an ffmpeg input and a piece of
// the filter graph, which as one argument would pass the system's limit.
#include "compose_fixture.hpp"

namespace krn::video {
namespace {

namespace fs = std::filesystem;
using testing::kSmall;

class LongProject : public testing::Compose {};

TEST_F(LongProject, EightHundredParagraphsHoldTheWholeSoundTrack) {
  constexpr size_t kParagraphs = 800;
  constexpr std::uint64_t kParagraphMs = 80;
  const fs::path project = dir_ / "project";
  const fs::path tmpdir = own_tmpdir();
  std::string srt;
  for (size_t k = 1; k < kParagraphs; ++k) srt += testing::marker_cue(k, k * kParagraphMs);
  testing::write_file(project / "timeline" / "subtitles.srt", srt);
  const double total_s = kParagraphs * kParagraphMs / 1000.0;
  testing::make_wav(project / "full_dialogue.wav", total_s);
  testing::make_png(project / "a.png", "red", "16x16");
  testing::make_png(project / "b.png", "blue", "16x16");
  testing::write_file(project / "scene_map.json",
                      R"({"paragraphs": [{"index": 1, "path": "a.png"}, {"index": 800, "path": "a.png"}],
                          "default_image": "b.png"})");

  auto result = compose({.project_dir = project}, kSmall);
  ASSERT_TRUE(result) << result.error().one_line() << "\n" << err_.substr(0, 2000);
  expect_video(project / "output.mp4", total_s, kSmall);
  auto audio = testing::run_tool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=duration",
                                  "-of", "csv=p=0", (project / "output.mp4").string()});
  ASSERT_TRUE(audio);
  // One AAC frame of the 16 kHz fixture audio.
  EXPECT_NEAR(std::stod(*audio), total_s, 1024.0 / 16000);
  EXPECT_TRUE(fs::is_empty(tmpdir)) << "the filter graph file stays";
}

}  // namespace
}  // namespace krn::video
