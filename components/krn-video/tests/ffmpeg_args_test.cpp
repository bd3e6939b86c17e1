/*
 * Checks build_ffmpeg_args by comparing its whole argument vector with one built by hand, and
 * checks escape_filter_path against pairs of raw and escaped paths. The helpers kScale, slot and
 * with_tail build the expected graph: each input is scaled, padded to an exact frame count and
 * labelled, the labels are joined by concat and retimed, and a fixed encoding tail follows. Input
 * 0 is always the audio, so scene inputs count from 1. The cases cover how slot edges round to
 * frames, images against clips, subtitles, the image2 pattern option, slots that round to no
 * frame, and rejected input.
 */
#include "krn/video/ffmpeg_args.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace krn::video {
namespace {

using Args = std::vector<std::string>;

// At 1920x1080 and 25 fps: shrink to fit while keeping the aspect ratio, centre the picture on
// padding, force square pixels, restart timestamps at zero, then resample to the output rate.
const std::string kScale =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
    "setpts=PTS-STARTPTS,fps=25";

// The per-slot piece: the scaled input at one rate, exactly its frames.
std::string slot(int input, std::uint64_t frames, const std::string& scale = kScale) {
  // tpad repeats the last frame up to `frames` more times and trim then cuts to exactly `frames`.
  // A single looped picture or a short clip is therefore stretched, and a long clip is cut, to the
  // same count.
  return "[" + std::to_string(input) + ":v]" + scale + ",tpad=stop_mode=clone:stop=" + std::to_string(frames) +
         ",trim=end_frame=" + std::to_string(frames) + "[v" + std::to_string(input) + "]";
}

// The output name is fixed as out.mp4, so every test passes that name. Audio is always mapped from
// input 0, and -shortest ends the file with the shorter stream.
Args with_tail(Args head, const std::string& graph, const std::string& mapped) {
  head.insert(head.end(), {"-filter_complex", graph, "-map", mapped, "-map", "0:a", "-c:v", "libx264", "-crf", "18",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart", "out.mp4"});
  return head;
}

// 12.5 s at 25 fps is 312.5 frames, rounded up to 313. The input length is 313/25 = 12.52 s,
// written with three decimals, and -loop 1 lets the single picture repeat that long.
TEST(BuildFfmpegArgs, OneImageCoversTheAudioInWholeFrames) {
  const SceneAsset assets[] = {{"image.png", false, std::nullopt}};
  const double durations[] = {12.5};
  auto args = build_ffmpeg_args("audio.wav", assets, durations, "out.mp4", std::nullopt);
  ASSERT_TRUE(args) << args.error().one_line();
  // 312.5 frames: the last one, half beyond the audio, is still shown.
  EXPECT_EQ(*args, with_tail({"ffmpeg", "-y", "-i", "audio.wav", "-loop", "1", "-t", "12.520", "-i", "image.png"},
                             slot(1, 313) + ";[v1]concat=n=1:v=1:a=0,setpts=N/25/TB[vout]", "[vout]"));
}

// 10 s gives 250 frames whether the clip lasts 8 s, 12 s or is unknown, so the clip length never
// reaches the arguments. A clip gets -t but no -loop.
TEST(BuildFfmpegArgs, ClipTakesItsSlotsFramesWhateverItsLength) {
  for (std::optional<double> clip_s :
       {std::optional<double>(8.0), std::optional<double>(12.0), std::optional<double>()}) {
    const SceneAsset assets[] = {{"clip.mp4", true, clip_s}};
    const double durations[] = {10.0};
    auto args = build_ffmpeg_args("a.wav", assets, durations, "out.mp4", std::nullopt);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, with_tail({"ffmpeg", "-y", "-i", "a.wav", "-t", "10.000", "-i", "clip.mp4"},
                               slot(1, 250) + ";[v1]concat=n=1:v=1:a=0,setpts=N/25/TB[vout]", "[vout]"))
        << clip_s.value_or(-1);
  }
}

// The edges fall at 8.33, 39.2 and 89.2 frames. The inner ones round to 8 and 39 and the end
// rounds up to 90, giving 8, 31 and 51 frames. Those are -t 0.320, 1.240 and 2.040. Subtitles are
// one more filter after [vout], and its output [vsub] becomes the mapped label.
TEST(BuildFfmpegArgs, ThreeAssetsWithSubtitles) {
  const SceneAsset assets[] = {
      {"/p/a.png", false, std::nullopt}, {"/p/b.mp4", true, 1.0}, {"/p/c.png", false, std::nullopt}};
  // Switches at frames 8.33 and 39.2, the end at 89.2.
  const double durations[] = {1.0 / 3.0, 1.2345, 2.0004};
  auto args = build_ffmpeg_args("/p/full_dialogue.wav", assets, durations, "out.mp4",
                                std::filesystem::path("/p/timeline/subtitles.srt"));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, with_tail({"ffmpeg", "-y",       "-i",    "/p/full_dialogue.wav",
                              "-loop",  "1",        "-t",    "0.320",
                              "-i",     "/p/a.png", "-t",    "1.240",
                              "-i",     "/p/b.mp4", "-loop", "1",
                              "-t",     "2.040",    "-i",    "/p/c.png"},
                             slot(1, 8) + ";" + slot(2, 31) + ";" + slot(3, 51) +
                                 ";[v1][v2][v3]concat=n=3:v=1:a=0,setpts=N/25/TB[vout];"
                                 "[vout]subtitles='/p/timeline/subtitles.srt'[vsub]",
                             "[vsub]"));
}

// Only the asset whose fourth field names image2 gets -pattern_type none before its -i, so its
// "%d" is a literal part of the file name. The png_pipe asset keeps "%03d" with no extra option.
TEST(BuildFfmpegArgs, PictureOfTheImage2DemuxerIsOneFile) {
  const SceneAsset assets[] = {{"/p/50%d/a.jpg", false, std::nullopt, "image2"},
                               {"/p/img%03d.png", false, std::nullopt, "png_pipe"}};
  const double durations[] = {1.0, 1.0};
  auto args = build_ffmpeg_args("a.wav", assets, durations, "out.mp4", std::nullopt);
  ASSERT_TRUE(args) << args.error().one_line();
  EXPECT_EQ(*args,
            with_tail({"ffmpeg", "-y", "-i", "a.wav", "-pattern_type", "none", "-loop", "1", "-t", "1.000", "-i",
                       "/p/50%d/a.jpg", "-loop", "1", "-t", "1.000", "-i", "/p/img%03d.png"},
                      slot(1, 25) + ";" + slot(2, 25) + ";[v1][v2]concat=n=2:v=1:a=0,setpts=N/25/TB[vout]", "[vout]"));
}

// At 30 fps the edges are 30, 30.3 → 30, and 60.3 → 61 at the end. b.png gets 0 frames, so it is
// left out entirely and c.png becomes input 2, with 31 frames and -t 31/30 = 1.033.
TEST(BuildFfmpegArgs, SlotWithoutAFrameHasNoInput) {
  const SceneAsset assets[] = {
      {"a.png", false, std::nullopt}, {"b.png", false, std::nullopt}, {"c.png", false, std::nullopt}};
  // At 30 fps: frames 0 to 30, 30 (30.3 rounds down), then to 61 (60.3 rounded up).
  const double durations[] = {1.0, 0.01, 1.0};
  // The last argument is the frame format: width 64, height 36, 30 fps. It changes both the scale
  // chain and the concat retiming.
  auto args = build_ffmpeg_args("a.wav", assets, durations, "out.mp4", std::nullopt, {64, 36, 30});
  ASSERT_TRUE(args) << args.error().one_line();
  const std::string scale =
      "scale=64:36:force_original_aspect_ratio=decrease,pad=64:36:(ow-iw)/2:(oh-ih)/2,setsar=1,"
      "setpts=PTS-STARTPTS,fps=30";
  EXPECT_EQ(*args, with_tail({"ffmpeg", "-y", "-i", "a.wav", "-loop", "1", "-t", "1.000", "-i", "a.png", "-loop", "1",
                              "-t", "1.033", "-i", "c.png"},
                             slot(1, 30, scale) + ";" + slot(2, 31, scale) +
                                 ";[v1][v2]concat=n=2:v=1:a=0,setpts=N/30/TB[vout]",
                             "[vout]"));
}

// Errors are checked in this order: the lengths must match, the list must not be empty, and each
// duration must be positive. The error names the index of the first bad duration. NaN fails the
// same "greater than 0" test and is printed as NaN.
TEST(BuildFfmpegArgs, Checks) {
  const SceneAsset one[] = {{"a.png", false, std::nullopt}};
  const SceneAsset three[] = {
      {"a.png", false, std::nullopt}, {"b.png", false, std::nullopt}, {"c.png", false, std::nullopt}};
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

// With no single quote in the path, the path is wrapped in quotes, and only ':', '=' and '\' are
// escaped once; ',', ';' and brackets pass through. With a quote, no quotes are used and escaping
// is two-level: ',', ';', '[' and ']' get one backslash, while ':', '=' and "'" get two and '\'
// becomes four. Non-ASCII text is left unchanged.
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
