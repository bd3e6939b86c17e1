/*
 * Runs compose_video end to end with the real ffmpeg and ffprobe on projects built by the Compose
 * fixture. The tests check the printed messages, the streams of the output and, for subtitles,
 * decoded pixels. The failure cases build one project step by step so that each error is reached
 * in turn. One test puts a fake ffprobe alone on PATH to reach the missing-ffmpeg error.
 */
#include <algorithm>
#include <cstdlib>

#include "compose_fixture.hpp"

namespace krn::video {
namespace {

using testing::Compose;
using testing::kTwoMarkers;

TEST_F(Compose, RendersImagesAndClipOverTheWholeAudio) {
  std::filesystem::path project = dir_ / "project";
  make_project(project);
  auto result = compose({.project_dir = project});
  ASSERT_TRUE(result) << result.error().one_line() << "\n" << err_;
  EXPECT_EQ(out_, "動画を生成しました: " + (project / "output.mp4").string() + "\n");
  // A clean project prints no warning on stderr.
  EXPECT_EQ(err_.find("警告"), std::string::npos);
  expect_video(project / "output.mp4", 1.5);
}

TEST_F(Compose, BurnsSubtitlesFromAFolderWithFilterSyntaxInItsName) {
  // With and without a single quote: the two escaped forms of the path.
  for (const char* name : {"it's: [a,b];c=d\\e", "ab=c:d,[e];f\\g"}) {
    std::filesystem::path project = dir_ / name;
    make_project(project);
    std::filesystem::path output = dir_ / "out.mp4";
    // The output exists before each run, so compose must print the overwrite warning. On the
    // second pass it overwrites the first pass's video.
    testing::write_file(output, "old");
    auto result = compose({.project_dir = project, .burn_subtitle = true, .output = output});
    ASSERT_TRUE(result) << name << ": " << result.error().one_line() << "\n" << err_;
    // rfind from position 0 checks that err_ starts with the warning.
    EXPECT_EQ(err_.rfind("警告: 既存の出力ファイルを上書きします: " + output.string() + "\n", 0), 0u) << err_;
    expect_video(output, 1.5);
  }
}

TEST_F(Compose, BurnsJapaneseSubtitlesWithRealGlyphs) {
  std::filesystem::path project = dir_ / "project";
  // One cue spans the whole 0.5 s over a black picture, so any lit pixel comes from the subtitle.
  make_one_picture(project, 0.5, "1\n00:00:00,000 --> 00:00:00,500\n今日は良い天気ですね\n\n", "black");

  auto result = compose({.project_dir = project, .burn_subtitle = true});
  ASSERT_TRUE(result) << result.error().one_line() << "\n" << err_;
  // ffmpeg's own log: the subtitle renderer names the fonts it picks.
  EXPECT_NE(err_.find("fontselect:"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("failed to find any fallback with glyph"), std::string::npos) << err_;

  // Takes one frame at 0.2 s, scaled to 192x108 grey with one byte per pixel, so it is 20736
  // bytes.
  auto frame = testing::run_tool({"ffmpeg", "-v", "error", "-ss", "0.2", "-i", (project / "output.mp4").string(),
                                  "-frames:v", "1", "-vf", "scale=192:108", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 192u * 108u);
  // Counts pixels brighter than 64 in rows first_row up to first_row + rows.
  auto lit = [&](size_t first_row, size_t rows) {
    return std::count_if(frame->begin() + first_row * 192, frame->begin() + (first_row + rows) * 192,
                         [](char c) { return static_cast<unsigned char>(c) > 64; });
  };
  // Text in the lower third on a black picture; boxes would light it too,
  // so the glyphs themselves are checked through the log above.
  EXPECT_EQ(lit(0, 54), 0);
  // Row 72 is two thirds of 108, so rows 72 to 107 are the lower third.
  EXPECT_GT(lit(72, 36), 20);
}

TEST_F(Compose, GenerationReadsTheNumberedSet) {
  std::filesystem::path project = dir_ / "project";
  make_assets(project);
  // The plain set would fail: its marker lies beyond the audio.
  testing::make_wav(project / "full_dialogue.wav", 1.0);
  testing::write_file(project / "timeline" / "subtitles.srt", "1\n00:01:00,000 --> 00:01:00,000\n[PARAGRAPH]\n\n");
  // With generation 2, compose reads full_dialogue_2, subtitles_2 and writes output_2.mp4,
  // ignoring the unsuffixed files.
  testing::make_media({"-f", "lavfi", "-i", "sine=duration=1.2", "-ac", "2"}, project / "full_dialogue_2.mp3");
  testing::write_file(project / "timeline" / "subtitles_2.srt", kTwoMarkers);

  auto result = compose({.project_dir = project, .generation = 2});
  ASSERT_TRUE(result) << result.error().one_line() << "\n" << err_;
  EXPECT_EQ(out_, "動画を生成しました: " + (project / "output_2.mp4").string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(project / "output.mp4"));
  // The expected length is the mp3's length as ffprobe reports it, not the 1.2 s asked of the
  // generator.
  auto audio = testing::run_tool({"ffprobe", "-v", "quiet", "-show_entries", "format=duration", "-of", "csv=p=0",
                                  (project / "full_dialogue_2.mp3").string()});
  ASSERT_TRUE(audio);
  expect_video(project / "output_2.mp4", std::stod(*audio));
}

// All cases share one project folder and run in order. Each arrange adds only what the previous
// case lacked, so a case cannot be moved or run alone.
TEST_F(Compose, ErrorsStopBeforeAnyVideo) {
  std::filesystem::path project = dir_ / "p";
  std::string p = project.string();
  struct Case {
    const char* label;
    std::function<void()> arrange;
    ComposeArgs args;
    std::string message;
  };
  auto marker_srt = [&](const std::string& time) {
    testing::write_file(project / "timeline" / "subtitles.srt", "1\n" + time + " --> " + time + "\n[PARAGRAPH]\n\n");
  };
  std::vector<Case> cases = {
      {"no audio", [] {}, {.project_dir = project}, p + " に full_dialogue.wav / full_dialogue.mp3 が見つかりません"},
      {"no audio of generation 0",
       [&] { testing::make_wav(project / "full_dialogue.wav", 1.5); },
       {.project_dir = project, .generation = 0},
       p + " に full_dialogue_0.wav / full_dialogue_0.mp3 が見つかりません"},
      {"no subtitles",
       [&] { testing::make_wav(project / "full_dialogue.wav", 1.5); },
       {.project_dir = project},
       "字幕を読めません: " + p + "/timeline/subtitles.srt: No such file or directory (os error 2)"},
      {"marker beyond the audio",
       [&] { marker_srt("00:00:02,000"); },
       {.project_dir = project},
       "1番目の[PARAGRAPH]マーカー時刻が音声総時間を超えています: 2 > 1.5"},
      {"no scene map",
       [&] { marker_srt("00:00:01,000"); },
       {.project_dir = project},
       "scene_map.json を読めません " + p + "/scene_map.json: No such file or directory (os error 2)"},
      {"scene map JSON",
       [&] { testing::write_file(project / "scene_map.json", "{\"paragraphs\": [{}]}"); },
       {.project_dir = project},
       "missing field `index` at line 1 column 18"},
      {"asset missing",
       [&] { testing::write_file(project / "scene_map.json", R"({"default_image": "bg.png"})"); },
       {.project_dir = project},
       "scene_map.json が参照するアセットが見つかりません: " + p + "/bg.png, " + p + "/bg.png"},
      {"marker at the very end",
       [&] {
         // Now bg.png exists. A marker at 1.5 s, the very end of the audio, leaves the paragraph
         // after it 0 s long.
         testing::make_png(project / "bg.png", "green", "16x16");
         marker_srt("00:00:01,500");
       },
       {.project_dir = project},
       "durations[1] は0より大きくなければなりません: 0"},
      {"clip that is no video",
       [&] {
         // Moving the marker back to 1.0 s makes the durations valid again, so the next error
         // comes from the clip. That clip is named in the array form of a paragraph entry.
         marker_srt("00:00:01,000");
         testing::write_file(project / "fake.mp4", "not a video");
         testing::write_file(project / "scene_map.json",
                             R"({"paragraphs": [[2, "video", "fake.mp4", null]], "default_image": "bg.png"})");
       },
       {.project_dir = project},
       "ffprobe が失敗しました: " + p + "/fake.mp4"},
  };
  // arrange runs before compose, and its files stay for the cases that follow.
  for (const auto& c : cases) {
    c.arrange();
    auto result = compose(c.args);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().one_line(), c.message) << c.label;
    EXPECT_EQ(out_, "") << c.label;
    // No case may leave output.mp4 behind.
    EXPECT_FALSE(std::filesystem::exists(project / "output.mp4")) << c.label;
  }
}

TEST_F(Compose, SceneMapElsewhereResolvesAgainstItsOwnFolder) {
  std::filesystem::path project = dir_ / "project";
  testing::make_wav(project / "full_dialogue.wav", 1.0);
  testing::write_file(project / "timeline" / "subtitles.srt", "");
  testing::write_file(dir_ / "maps" / "scene_map.json", R"({"default_image": "pics/bg.png"})");
  testing::make_png(project / "pics" / "bg.png", "red", "8x8");  // beside the project: not this one

  // The map in maps/ names pics/bg.png, which exists only beside the project. Lookup against the
  // map's own folder therefore fails, and the message shows that folder made canonical.
  auto result = compose({.project_dir = project, .scene_map = dir_ / "maps" / "scene_map.json"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "scene_map.json が参照するアセットが見つかりません: " +
                                           (std::filesystem::canonical(dir_ / "maps") / "pics/bg.png").string());
}

TEST_F(Compose, FfmpegFailures) {
  std::filesystem::path project = dir_ / "project";
  make_one_picture(project, 1.0, "", "red");

  // ffmpeg cannot create a file in a folder that does not exist and exits 1; compose does not
  // create the folder either.
  auto no_folder = compose({.project_dir = project, .output = dir_ / "missing" / "out.mp4"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().one_line(), "ffmpeg が失敗しました (exit=code 1)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  // ffprobe still answers, but there is no ffmpeg to start.
  std::filesystem::path bin = dir_ / "bin";
  testing::write_script(bin / "ffprobe",
                        "case \"$*\" in *-count_frames*) printf 'nb_read_frames=1\\nformat_name=png_pipe\\n' ;; "
                        "*) echo 1.0 ;; esac");
  // PATH holds only the fake folder, so ffprobe is found but no ffmpeg is.
  set_path(bin.string());
  auto no_ffmpeg = compose({.project_dir = project});
  ASSERT_FALSE(no_ffmpeg);
  EXPECT_EQ(no_ffmpeg.error().one_line(), "ffmpeg の起動に失敗しました: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace krn::video
