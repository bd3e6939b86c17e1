/*
 * Shared support for the compose tests: helpers that read files, build paragraph-marker cues and
 * probe a rendered file with ffprobe. The Compose fixture builds sample projects inside the
 * TempDir folder and runs compose_video with both console streams captured into out_ and err_. A
 * test builds a project with make_project, make_assets or make_one_picture, calls compose, then
 * checks the captured text and, through expect_video, the output's codecs, frame size and length.
 */
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "krn/video/compose.hpp"
#include "media_fixture.hpp"

namespace krn::video::testing {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Small frames keep the renders quick and ffmpeg's memory low.
inline constexpr FrameFormat kSmall{64, 36, kVideoFps};

// A file that cannot be opened gives an empty string, not an error.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Cues 2 and 4 are zero-length [PARAGRAPH] markers at 0.5 s and 1.0 s, both inside make_project's
// 1.5 s audio. Cue 3 carries quotes, a colon and brackets.
inline const char* kTwoMarkers =
    "1\n00:00:00,000 --> 00:00:00,400\nこんにちは\n\n"
    "2\n00:00:00,500 --> 00:00:00,500\n[PARAGRAPH 二]\n\n"
    "3\n00:00:00,600 --> 00:00:00,900\n字幕: 'quote', [x]\n\n"
    "4\n00:00:01,000 --> 00:00:01,000\n[PARAGRAPH]\n\n";

// The subtitle cue that starts a paragraph at the time.
inline std::string marker_cue(size_t number, std::uint64_t ms) {
  // For example, 3'723'004 ms gives 01:02:03,004.
  std::string time =
      fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
  // Start and end are the same time, so the cue lasts zero time.
  return fmt::format("{}\n{} --> {}\n[PARAGRAPH]\n\n", number, time, time);
}

struct Streams {
  std::string video_codec;
  int width = 0;
  int height = 0;
  std::string audio_codec;
  double duration_s = 0.0;
};

// If ffprobe fails, it returns a default Streams whose empty codecs and zero sizes make the
// callers' expectations fail.
inline Streams probe_streams(const std::filesystem::path& path) {
  auto out = run_tool({"ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_type,codec_name,width,height:format=duration", "-of", "json", path.string()});
  Streams streams;
  if (!out) return streams;
  auto info = nlohmann::json::parse(*out);
  for (const auto& stream : info["streams"]) {
    if (stream["codec_type"] == "video") {
      streams.video_codec = stream["codec_name"];
      streams.width = stream["width"];
      streams.height = stream["height"];
    } else if (stream["codec_type"] == "audio") {
      streams.audio_codec = stream["codec_name"];
    }
  }
  // ffprobe's JSON gives the duration as a string. A missing format section makes get throw
  // instead of returning 0.
  streams.duration_s = std::stod(info["format"]["duration"].get<std::string>());
  return streams;
}

class Compose : public TempDir {
 protected:
  // A generated project: the mix, subtitles with two paragraph markers, two
  // pictures and a clip shorter than its slot, and a scene map using them.
  void make_project(const std::filesystem::path& project, const std::string& suffix = "") {
    make_wav(project / ("full_dialogue" + suffix + ".wav"), 1.5);
    write_file(project / "timeline" / ("subtitles" + suffix + ".srt"), kTwoMarkers);
    make_assets(project);
  }
  void make_assets(const std::filesystem::path& project) {
    make_png(project / "img" / "a.png", "red", "64x36");
    make_png(project / "b.png", "blue", "40x40");
    make_clip(project / "clip.mp4", 0.3);
    write_file(project / "scene_map.json", R"({
      "paragraphs": [
        {"index": 1, "type": "image", "path": "img/a.png"},
        {"index": 2, "type": "video", "path": "clip.mp4"}
      ],
      "default_image": "b.png"
    })");
  }

  // A project of one picture over the whole audio.
  void make_one_picture(const std::filesystem::path& project, double seconds, const std::string& srt,
                        const std::string& colour) {
    make_wav(project / "full_dialogue.wav", seconds);
    write_file(project / "timeline" / "subtitles.srt", srt);
    make_png(project / "bg.png", colour, "16x9");
    write_file(project / "scene_map.json", R"({"default_image": "bg.png"})");
  }

  // Runs compose with both console streams captured.
  Result<void> compose(const ComposeArgs& args, const FrameFormat& format = {}) {
    // Capture starts right before the call and the getters end it, so out_ and err_ hold only this
    // call's output.
    CaptureStdout();
    CaptureStderr();
    auto result = compose_video(args, format);
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return result;
  }

  void expect_video(const std::filesystem::path& path, double audio_s, const FrameFormat& format = {}) {
    Streams streams = probe_streams(path);
    EXPECT_EQ(streams.video_codec, "h264");
    EXPECT_EQ(streams.width, static_cast<int>(format.width));
    EXPECT_EQ(streams.height, static_cast<int>(format.height));
    EXPECT_EQ(streams.audio_codec, "aac");
    // Allows 0.1 s between the container's duration and the audio length.
    EXPECT_NEAR(streams.duration_s, audio_s, 0.1);
  }

  std::string out_;
  std::string err_;
};

}  // namespace krn::video::testing
