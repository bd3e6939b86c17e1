// Pictures as compose reads them: each one file, whatever its name holds,
// and one that is no image refused before ffmpeg starts.
#include <array>

#include "compose_fixture.hpp"
#include "forked_child.hpp"

namespace krn::video {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::kSmall;

class ComposePictures : public testing::Compose {};

// Before the check ffmpeg looped over such a picture for ever: the child
// that composes must report well within the limit.
TEST_F(ComposePictures, PictureThatIsNoImageIsRefusedAtOnce) {
  const fs::path project = dir_ / "project";
  make_project(project);
  testing::make_clip(project / "output.mp4", 0.5);
  const std::string earlier = file_bytes(project / "output.mp4");
  const fs::path picture = project / "img" / "a.png";
  const std::string png = file_bytes(picture);

  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"text named .png", "not a picture\n"},
      {"truncated PNG", png.substr(0, png.size() / 2)},
  };
  for (const auto& c : cases) {
    testing::write_file(picture, c.bytes);
    test::ForkedChild child([&] {
      auto result = compose_video({.project_dir = project}, kSmall);
      return (result ? std::string("composed") : result.error().one_line()) +
             (file_bytes(project / "output.mp4") == earlier ? "|kept" : "|changed");
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.result(std::chrono::seconds(20)),
              "scene_map.json: 段落番号 1 の画像を読めません: 画像として復号できません: " +
                  (fs::canonical(project) / "img/a.png").string() + "|kept")
        << c.label;
  }
}

using Colour = std::array<int, 3>;

// The decoded frames' centre colours, in order.
std::vector<Colour> centre_colours(const fs::path& video) {
  auto raw =
      testing::run_tool({"ffmpeg", "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::vector<Colour> colours;
  if (!raw) return colours;
  const size_t frame = size_t{kSmall.width} * kSmall.height * 3;
  const size_t centre = (size_t{kSmall.height} / 2 * kSmall.width + kSmall.width / 2) * 3;
  for (size_t at = 0; at + frame <= raw->size(); at += frame) {
    Colour c;
    for (int i = 0; i < 3; ++i) c[i] = static_cast<unsigned char>((*raw)[at + centre + i]);
    colours.push_back(c);
  }
  return colours;
}

// "%d" makes a name a numbered sequence to ffmpeg's image reader, "*" a
// matched one; here a decoy that "b*.png" also matches has another colour.
TEST_F(ComposePictures, PicturePathsAreReadAsOneFileWhateverTheyHold) {
  const fs::path project = dir_ / "project";
  struct Picture {
    const char* path;
    const char* colour;
    Colour rgb;
  };
  const Picture pictures[] = {
      {"50%d/a.png", "red", {255, 0, 0}},
      {"50%d and 100%/img%03d.png", "lime", {0, 255, 0}},
      {"pics/img%03d.png", "blue", {0, 0, 255}},
      {"b*.png", "yellow", {255, 255, 0}},
  };
  std::string map = R"({"paragraphs": [)";
  std::string srt;
  for (size_t k = 0; k < std::size(pictures); ++k) {
    // Made under a plain name: ffmpeg would write a numbered sequence too.
    testing::make_png(dir_ / "plain.png", pictures[k].colour, "16x16");
    fs::create_directories((project / pictures[k].path).parent_path());
    fs::rename(dir_ / "plain.png", project / pictures[k].path);
    map += (k ? "," : "") + fmt::format(R"({{"index": {}, "path": "{}"}})", k + 1, pictures[k].path);
    if (k > 0) srt += testing::marker_cue(k, 400 * k);
  }
  testing::make_png(project / "bb.png", "white", "16x16");
  testing::write_file(project / "scene_map.json", map + "]}");
  testing::write_file(project / "timeline" / "subtitles.srt", srt);
  testing::make_wav(project / "full_dialogue.wav", 1.6);

  auto result = compose({.project_dir = project}, kSmall);
  ASSERT_TRUE(result) << result.error().one_line() << "\n" << err_;
  std::vector<Colour> shown = centre_colours(project / "output.mp4");
  ASSERT_EQ(shown.size(), 40u);
  // Ten frames a paragraph; the frames beside a switch may blend.
  for (size_t at = 0; at < shown.size(); ++at) {
    if (at % 10 == 0 || at % 10 == 9) continue;
    const Colour& want = pictures[at / 10].rgb;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(shown[at][i], want[i], 40) << pictures[at / 10].path << ", frame " << at;
    }
  }
}

}  // namespace
}  // namespace krn::video
