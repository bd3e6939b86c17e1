// compose into each container that ffmpeg picks from the output's name: the
// user gets a video with its sound, as long as the sound track, in all of them.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;

// 2.01 s at 48 kHz: the last frame ends 30 ms after the sound, and the AAC
// encoder's delay adds 21 ms in the containers that count it.
constexpr double kSoundS = 2.01;
constexpr double kFps = 25;

void make_project(const fs::path& project) {
  fs::create_directories(project / "timeline");
  run_media_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                  fmt::format("sine=sample_rate=48000:duration={}", kSoundS), "-ac", "2",
                  (project / "full_dialogue.wav").string()});
  run_media_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
                  (project / "bg.png").string()});
  write_file(project / "timeline" / "subtitles.srt", "");
  write_file(project / "scene_map.json", R"({"default_image": "bg.png"})");
}

struct Decoded {
  double video_s = -1.0;
  bool sound = false;
};

// The video's length as its decoded frames at its frame rate, and whether
// it has a sound stream, as ffprobe finds them.
Decoded decode(const fs::path& video, const fs::path& report) {
  run_media_tool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                  "stream=codec_type,nb_read_frames,r_frame_rate", "-of", "json", "-o", report.string(),
                  video.string()});
  Decoded decoded;
  const nlohmann::json probed = read_json(report);
  for (const auto& stream : probed["streams"]) {
    if (stream["codec_type"] == "audio") decoded.sound = true;
    if (stream["codec_type"] != "video") continue;
    std::string rate = stream["r_frame_rate"];
    size_t slash = rate.find('/');
    double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
    decoded.video_s = std::stod(stream["nb_read_frames"].get<std::string>()) / fps;
  }
  return decoded;
}

TEST(ComposeContainers, EveryContainerHoldsTheSoundAndAVideoAsLongAsIt) {
  TempDir dir;
  const fs::path project = dir / "project";
  make_project(project);
  for (const char* extension : {"mp4", "mov", "mkv", "ts", "avi", "flv"}) {
    const fs::path output = project / fmt::format("output.{}", extension);
    Process compose({KRN_EXE, "compose", project.string(), "-o", output.string()}, {}, dir.path(), dir / "out",
                    dir / "err");
    ASSERT_EQ(compose.wait(120s), 0) << extension << ": " << compose.err();
    EXPECT_EQ(compose.out(), "動画を生成しました: " + output.string() + "\n");
    Decoded decoded = decode(output, dir / "probe.json");
    EXPECT_TRUE(decoded.sound) << extension;
    EXPECT_NEAR(decoded.video_s, kSoundS, 1.0 / kFps + 1e-9) << extension;
  }
  EXPECT_TRUE(files_matching(project, ".").empty());
}

}  // namespace
}  // namespace krn::e2e
