#include "krn/video/ffmpeg_args.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace krn::video {
namespace {

using Args = std::vector<std::string>;

const std::string kScale =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
    "setpts=PTS-STARTPTS";

Args with_tail(Args head, const std::string& graph, const std::string& mapped) {
  head.insert(head.end(), {"-filter_complex", graph, "-map", mapped, "-map", "0:a", "-c:v", "libx264",
                           "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags",
                           "+faststart", "out.mp4"});
  return head;
}

TEST(BuildFfmpegArgs, OneImage) {
  const SceneAsset assets[] = {{"image.png", false, std::nullopt}};
  const double durations[] = {12.5};
  auto args = build_ffmpeg_args("audio.wav", assets, durations, "out.mp4", std::nullopt);
  ASSERT_TRUE(args) << args.error().one_line();
  EXPECT_EQ(*args, with_tail({"ffmpeg", "-y", "-i", "audio.wav", "-loop", "1", "-t", "12.500", "-i", "image.png"},
                             "[1:v]" + kScale + "[v1];[v1]concat=n=1:v=1:a=0,fps=25[vout]", "[vout]"));
}

TEST(BuildFfmpegArgs, ShortClipIsHeldLongClipIsCut) {
  struct Case {
    std::optional<double> clip_s;
    std::string graph;
  };
  const std::vector<Case> cases = {
      {8.0, "[1:v]" + kScale + "[v1pre];[v1pre]tpad=stop_mode=clone:stop_duration=2.000[v1];"
            "[v1]concat=n=1:v=1:a=0,fps=25[vout]"},
      {12.0, "[1:v]" + kScale + "[v1];[v1]concat=n=1:v=1:a=0,fps=25[vout]"},
      {10.0, "[1:v]" + kScale + "[v1];[v1]concat=n=1:v=1:a=0,fps=25[vout]"},
      {std::nullopt, "[1:v]" + kScale + "[v1];[v1]concat=n=1:v=1:a=0,fps=25[vout]"},
  };
  for (const auto& c : cases) {
    const SceneAsset assets[] = {{"clip.mp4", true, c.clip_s}};
    const double durations[] = {10.0};
    auto args = build_ffmpeg_args("a.wav", assets, durations, "out.mp4", std::nullopt);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, with_tail({"ffmpeg", "-y", "-i", "a.wav", "-t", "10.000", "-i", "clip.mp4"}, c.graph, "[vout]"))
        << c.clip_s.value_or(-1);
  }
}

TEST(BuildFfmpegArgs, ThreeAssetsWithSubtitles) {
  const SceneAsset assets[] = {
      {"/p/a.png", false, std::nullopt}, {"/p/b.mp4", true, 1.0}, {"/p/c.png", false, std::nullopt}};
  const double durations[] = {1.0 / 3.0, 1.2345, 2.0004};
  auto args = build_ffmpeg_args("/p/full_dialogue.wav", assets, durations, "out.mp4",
                                std::filesystem::path("/p/timeline/subtitles.srt"));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args,
            with_tail({"ffmpeg", "-y", "-i", "/p/full_dialogue.wav", "-loop", "1", "-t", "0.333", "-i", "/p/a.png",
                       "-t", "1.234", "-i", "/p/b.mp4", "-loop", "1", "-t", "2.000", "-i", "/p/c.png"},
                      "[1:v]" + kScale + "[v1];[2:v]" + kScale +
                          "[v2pre];[v2pre]tpad=stop_mode=clone:stop_duration=0.234[v2];[3:v]" + kScale +
                          "[v3];[v1][v2][v3]concat=n=3:v=1:a=0,fps=25[vout];"
                          "[vout]subtitles='/p/timeline/subtitles.srt'[vsub]",
                      "[vsub]"));
}

TEST(BuildFfmpegArgs, Checks) {
  const SceneAsset one[] = {{"a.png", false, std::nullopt}};
  const SceneAsset three[] = {{"a.png", false, std::nullopt}, {"b.png", false, std::nullopt}, {"c.png", false, std::nullopt}};
  const double two_durations[] = {1, 2};
  const double zero_at_2[] = {1, 2, 0};
  const double nan_at_0[] = {std::nan(""), 1, 1};

  auto mismatch = build_ffmpeg_args("a.wav", one, two_durations, "o.mp4", std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().one_line(), "assets と durations は同じ長さでなければならない");
  auto empty = build_ffmpeg_args("a.wav", {}, {}, "o.mp4", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().one_line(), "assets が空です");
  auto zero = build_ffmpeg_args("a.wav", three, zero_at_2, "o.mp4", std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().one_line(), "durations[2] は0より大きくなければなりません: 0");
  auto nan = build_ffmpeg_args("a.wav", three, nan_at_0, "o.mp4", std::nullopt);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().one_line(), "durations[0] は0より大きくなければなりません: NaN");
}

TEST(EscapeFilterPath, BothForms) {
  struct Case {
    const char* path;
    const char* escaped;
  };
  const Case cases[] = {
      {"/p/timeline/subtitles.srt", "'/p/timeline/subtitles.srt'"},
      {"/p:1/a,b[c];d]/subtitles.srt", "'/p\\:1/a,b[c];d]/subtitles.srt'"},
      {"/p=1/x\\y/subtitles.srt", "'/p\\=1/x\\\\y/subtitles.srt'"},
      {"/it's:here/subtitles.srt", "/it\\\\\\'s\\\\:here/subtitles.srt"},
      {"/a'b,c;d[e]f=g\\h/字幕.srt", "/a\\\\\\'b\\,c\\;d\\[e\\]f\\\\=g\\\\\\\\h/字幕.srt"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_path(c.path), c.escaped) << c.path;
}

}  // namespace
}  // namespace krn::video
