// The output file as the user meets it: replaced only by a whole video,
// never destroyed by a failed render, never one of the render's inputs.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "compose_fixture.hpp"
#include "forked_child.hpp"

namespace krn::video {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::kSmall;

// The names in a folder, sorted and joined by spaces.
std::string listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

class ComposeOutput : public testing::Compose {};

const std::string kTooShort = "ffmpeg の出力の長さ ";

// Each fault is set up in a child process of its own, which then composes
// and reports what it saw: the error, whether the earlier video is as it
// was, and what its folder holds.
TEST_F(ComposeOutput, FailedRenderKeepsTheEarlierVideo) {
  const fs::path project = dir_ / "project";
  make_project(project);
  testing::make_clip(dir_ / "earlier.mp4", 0.5);
  const std::string earlier = file_bytes(dir_ / "earlier.mp4");
  const fs::path tmpdir = own_tmpdir();
  // ffmpeg that stops the render after one second of the 1.5 s sound track.
  const fs::path cut_short = dir_ / "cut-short";
  testing::write_script(
      cut_short / "ffmpeg",
      "n=$#; for a; do shift; n=$((n - 1)); [ $n -eq 0 ] && set -- \"$@\" -t 1; set -- \"$@\" \"$a\"; done\n"
      "PATH='" +
          original_path() + "'; export PATH; exec ffmpeg \"$@\"");

  struct Case {
    const char* label;
    fs::path output;
    // Puts the earlier video in the folder and sets the fault up; "skip: …" when it cannot.
    std::function<std::string(const fs::path&)> arrange;
    std::string message;
    std::string left;
  };
  auto write_earlier = [&](const fs::path& output) { std::ofstream(output, std::ios::binary) << earlier; };
  // ffmpeg cannot write its trailer and still ends with status 0.
  auto full_file_system = [&](const fs::path& output) {
    int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0) return std::string("skip: unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private");
    if (::mount("tmpfs", output.parent_path().c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("skip: mount");
    write_earlier(output);
    std::ofstream(output.parent_path() / "filler", std::ios::binary) << std::string(44 * 1024, 'x');
    return std::string();
  };
  auto render_cut_short = [&](const fs::path& output) {
    write_earlier(output);
    const std::string path = cut_short.string() + ":" + original_path();
    return ::setenv("PATH", path.c_str(), 1) == 0 ? std::string() : std::string("setenv failed");
  };
  const Case cases[] = {
      {"full file system", dir_ / "small" / "output.mp4", full_file_system,
       "ffmpeg の出力を動画として読めません: " + (dir_ / "small" / "output.mp4").string(), "filler output.mp4"},
      {"full file system, Matroska", dir_ / "small-mkv" / "output.mkv", full_file_system, kTooShort,
       "filler output.mkv"},
      // ffmpeg is ended by SIGXFSZ part way through.
      {"file size limit", dir_ / "limited" / "output.mp4",
       [&](const fs::path& output) {
         write_earlier(output);
         rlimit limit{8192, 8192};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : std::string("setrlimit failed");
       },
       "ffmpeg が失敗しました (exit=no code, signal " + std::to_string(SIGXFSZ) + ")", "output.mp4"},
      {"render cut short", dir_ / "short" / "output.mp4", render_cut_short,
       "ffmpeg の出力の長さ 1 秒が音声の長さ 1.5 秒と合いません: " + (dir_ / "short" / "output.mp4").string(),
       "output.mp4"},
      {"render cut short, Matroska", dir_ / "short-mkv" / "output.mkv", render_cut_short,
       "ffmpeg の出力の長さ 1 秒が音声の長さ 1.5 秒と合いません: " + (dir_ / "short-mkv" / "output.mkv").string(),
       "output.mkv"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.output.parent_path());
    test::ForkedChild child([&] {
      std::string arranged = c.arrange(c.output);
      if (!arranged.empty()) return arranged;
      auto result = compose_video({.project_dir = project, .output = c.output}, kSmall);
      std::string report = result ? "composed" : result.error().one_line();
      report += file_bytes(c.output) == earlier ? "|kept|" : "|changed|";
      return report + listing(c.output.parent_path());
    });
    ASSERT_TRUE(child.started()) << c.label;
    std::string report = child.result(std::chrono::seconds(60));
    if (report.starts_with("skip")) {
      std::printf("%s skipped: no tmpfs in a private mount namespace (%s)\n", c.label, report.c_str());
      continue;
    }
    EXPECT_TRUE(report.starts_with(c.message)) << c.label << ": " << report;
    // Measured as the frames that are there, not as the length the file announces.
    if (report.starts_with(kTooShort)) {
      EXPECT_LT(std::stod(report.substr(kTooShort.size())), 1.5 - 1.0 / 25) << report;
    }
    EXPECT_TRUE(report.ends_with("|kept|" + c.left)) << c.label << ": " << report;
    EXPECT_EQ(listing(tmpdir), "") << c.label << ": the filter graph file stays";
  }
}

TEST_F(ComposeOutput, OutputThatIsAnInputIsRefused) {
  const fs::path project = dir_ / "project";
  make_project(project);
  const fs::path assets = fs::canonical(project);
  fs::create_symlink(project / "full_dialogue.wav", dir_ / "link.wav");
  struct Case {
    fs::path output;  // relative ones are read in the project folder
    fs::path input;   // as compose names it
  };
  const Case cases[] = {
      {"full_dialogue.wav", project / "full_dialogue.wav"},
      {"./timeline/subtitles.srt", project / "timeline" / "subtitles.srt"},
      {"img/../scene_map.json", project / "scene_map.json"},
      {project / "img" / "." / "a.png", assets / "img/a.png"},
      {dir_ / "project" / ".." / "project" / "clip.mp4", assets / "clip.mp4"},
      {"../project/b.png", assets / "b.png"},
      {dir_ / "link.wav", project / "full_dialogue.wav"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(project);
  for (const auto& c : cases) {
    const std::string before = file_bytes(c.input);
    auto result = compose({.project_dir = project, .output = c.output}, kSmall);
    ASSERT_FALSE(result) << c.output;
    EXPECT_EQ(result.error().one_line(),
              "出力ファイルが入力ファイルと同じです: " + c.output.string() + " (" + c.input.string() + ")");
    EXPECT_EQ(out_, "") << c.output;
    EXPECT_EQ(err_, "") << c.output << ": ffmpeg ran";
    EXPECT_EQ(file_bytes(c.input), before) << c.output;
  }
  fs::current_path(cwd);
  EXPECT_EQ(listing(project), "b.png clip.mp4 full_dialogue.wav img scene_map.json timeline");
}

}  // namespace
}  // namespace krn::video
