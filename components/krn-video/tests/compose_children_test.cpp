// What compose hands its child programs, and a signal that comes after it
// made its files but before ffmpeg runs.
#include <csignal>
#include <thread>

#include "compose_fixture.hpp"
#include "forked_child.hpp"

namespace krn::video {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::kSmall;

// Looks only at the folder's own entries. After compose, whether it succeeds or is interrupted, no
// dot-named file may be left there.
std::vector<std::string> hidden_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
  return names;
}

class ComposeChildren : public testing::Compose {};

// Only ffmpeg gets the filter graph, in memory; neither program gets the
// lock that compose holds on the render file.
TEST_F(ComposeChildren, OnlyFfmpegIsGivenTheGraphAndNothingIsWrittenToTheTemporaryFolder) {
  const fs::path project = dir_ / "project";
  make_one_picture(project, 1.0, "", "red");
  const fs::path tmpdir = own_tmpdir();
  const fs::path bin = dir_ / "bin";
  const fs::path seen = dir_ / "seen";
  fs::create_directories(seen);
  // The fake ffprobe appends its open descriptors on each run. It answers the frame-count query
  // and the stream query with fixed text, and any other query with 1.0.
  testing::write_script(
      bin / "ffprobe",
      "ls -l /proc/$$/fd >> '" + (seen / "ffprobe").string() +
          "'\n"
          "case \"$*\" in *-count_frames*) printf 'nb_read_frames=1\\nformat_name=png_pipe\\n' ;;"
          " *codec_type*) printf 'codec_type=video\\nformat_name=mov,mp4,m4a,3gp,3g2,mj2\\nduration=1.0\\n' ;;"
          " *) echo 1.0 ;; esac");
  // The fake ffmpeg records its descriptors and copies the file named after
  // -filter_complex_script. It exits 0 without writing a video, and the test still expects
  // success.
  testing::write_script(bin / "ffmpeg", "ls -l /proc/$$/fd > '" + (seen / "ffmpeg").string() +
                                            "'\n"
                                            "while [ $# -gt 1 ]; do [ \"$1\" = -filter_complex_script ] && cat \"$2\" > '" +
                                            (seen / "graph").string() + "'; shift; done; exit 0");
  // Puts the fakes ahead of the real programs on PATH.
  set_path(bin.string() + ":" + original_path());

  auto result = compose({.project_dir = project}, kSmall);
  ASSERT_TRUE(result) << result.error().one_line() << err_;
  const std::string ffmpeg = file_bytes(seen / "ffmpeg");
  const std::string ffprobe = file_bytes(seen / "ffprobe");
  // A descriptor link naming this memfd shows that the graph reached ffmpeg as an in-memory file;
  // ffprobe must hold no memfd at all.
  EXPECT_NE(ffmpeg.find("/memfd:kestrune-filter-graph"), std::string::npos) << ffmpeg;
  EXPECT_EQ(ffprobe.find("memfd:"), std::string::npos) << ffprobe;
  EXPECT_EQ(ffmpeg.find(".output.tmp-"), std::string::npos) << ffmpeg;
  EXPECT_EQ(ffprobe.find(".output.tmp-"), std::string::npos) << ffprobe;
  EXPECT_NE(file_bytes(seen / "graph").find("concat=n=1:v=1:a=0"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmpdir));
  EXPECT_TRUE(hidden_files(project).empty());
}

// raise_before_ffmpeg takes no signal number, so each forked child passes it through this
// variable.
int signal_to_raise = 0;

// Raises the signal and waits until compose's watch has seen it.
void raise_before_ffmpeg(const std::stop_token& interrupted) {
  // The 10 s deadline stops a watch that never reacts from hanging the child; it stays below the
  // 30 s the test waits.
  std::raise(signal_to_raise);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!interrupted.stop_requested() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(ComposeChildren, SignalAfterTheFilesAreMadeButBeforeFfmpegLeavesNothing) {
  const fs::path project = dir_ / "project";
  make_one_picture(project, 1.0, "", "red");
  testing::write_file(project / "output.mp4", "the earlier video");
  const fs::path tmpdir = own_tmpdir();
  const fs::path started = dir_ / "ffmpeg-started";
  // The marker file exists only if this fake ffmpeg was ever run.
  testing::write_script(dir_ / "bin" / "ffmpeg", "touch '" + started.string() + "'; exit 1");
  set_path((dir_ / "bin").string() + ":" + original_path());
  // Each signal gets a fresh forked child, so the raised signal and the hook touch only that
  // process.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    test::ForkedChild child([&] {
      signal_to_raise = number;
      set_render_start_hook_for_tests(raise_before_ffmpeg);
      auto result = compose_video({.project_dir = project}, kSmall);
      return result ? std::string("composed") : result.error().one_line();
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.result(std::chrono::seconds(30)), "ユーザーにより中断されました") << number;
    // An interrupted render leaves the earlier output byte for byte as it was.
    EXPECT_EQ(file_bytes(project / "output.mp4"), "the earlier video") << number;
    EXPECT_TRUE(hidden_files(project).empty()) << number;
    EXPECT_TRUE(fs::is_empty(tmpdir)) << number;
    EXPECT_FALSE(fs::exists(started)) << number << ": ffmpeg was started";
  }
}

}  // namespace
}  // namespace krn::video
