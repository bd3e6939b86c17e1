// compose interrupted or killed: ffmpeg and ffprobe go with it, the video
// the user already had stays as it was, and nothing is left for good.
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compose_run.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

class ComposeInterrupt : public ComposeRun, public ::testing::WithParamInterface<int> {};

TEST_P(ComposeInterrupt, StopsFfmpegAndKeepsTheEarlierVideo) {
  make_project(project_, 600);
  auto compose = start();
  auto ffmpeg = running_ffmpeg(*compose);
  ASSERT_TRUE(ffmpeg) << compose->err();
  compose->signal(GetParam());
  expect_interrupted(*compose, *ffmpeg);
}

// While compose reads the rendered video back, before it replaces the output.
TEST_P(ComposeInterrupt, DuringTheReadbackStopsFfprobeAndKeepsTheEarlierVideo) {
  make_project(project_, 1);
  auto compose = start_with(waiting_ffprobe(dir_ / "bin", "stream=codec_type", probe_pid_));
  auto probe = waiting_probe(*compose);
  ASSERT_TRUE(probe) << compose->err();
  compose->signal(GetParam());
  expect_interrupted(*compose, *probe);
}

INSTANTIATE_TEST_SUITE_P(Signals, ComposeInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A render file that some process holds, as a running compose holds its own.
struct HeldFile {
  int fd;
  explicit HeldFile(const fs::path& path) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
    ::flock(fd, LOCK_EX);
  }
  ~HeldFile() { ::close(fd); }
};

using ComposeKilled = ComposeRun;

TEST_F(ComposeKilled, FfmpegGoesWithItAndTheNextComposeRemovesWhatItLeft) {
  make_project(project_, 600);
  // Hidden files that are not a dead compose's render of this output.
  HeldFile live(project_ / ".output.tmp-Live00.mp4");
  for (const char* name : {".other.tmp-abcdef.mp4", ".output.tmp-abcde.mp4", ".output.tmp-abcdefg.mp4",
                           ".output.tmp-abc-ef.mp4", ".output.tmp-abcdef.mkv", ".output.mp4.tmp-abcdef"})
    write_file(project_ / name, "not ours");
  const auto planted = hidden_files(project_);

  auto killed = start("killed");
  auto ffmpeg = running_ffmpeg(*killed);
  ASSERT_TRUE(ffmpeg) << killed->err();
  killed->signal(SIGKILL);
  expect_killed_with(*killed, *ffmpeg);
  EXPECT_EQ(hidden_files(project_).size(), planted.size() + 1) << "the killed render is where it was";

  make_sound(project_ / "full_dialogue.wav", 1);
  auto next = start("next");
  EXPECT_EQ(next->wait(120s), 0) << next->err();
  EXPECT_EQ(next->out(), "動画を生成しました: " + (project_ / "output.mp4").string() + "\n");
  EXPECT_NE(read_file(project_ / "output.mp4"), "the earlier video");
  EXPECT_THAT(hidden_files(project_), UnorderedElementsAreArray(planted));
  EXPECT_THAT(all_files(tmp_), IsEmpty());
}

TEST_F(ComposeKilled, FfprobeGoesWithIt) {
  make_project(project_, 1);
  auto killed = start_with(waiting_ffprobe(dir_ / "bin", "csv=p=0", probe_pid_));
  auto probe = waiting_probe(*killed);
  ASSERT_TRUE(probe) << killed->err();
  killed->signal(SIGKILL);
  expect_killed_with(*killed, *probe);
}

// Composes of one output at once: none takes another's render for a dead one's.
TEST_F(ComposeRun, ComposesOfOneOutputAtOnceAllSucceed) {
  make_project(project_, 1);
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Process>> runs;
    for (int k = 0; k < kAtOnce; ++k) runs.push_back(start(fmt::format("{}-{}", round, k)));
    for (auto& run : runs) {
      EXPECT_EQ(run->wait(120s), 0) << run->err();
      EXPECT_EQ(run->out(), "動画を生成しました: " + (project_ / "output.mp4").string() + "\n") << run->err();
    }
  }
  EXPECT_THAT(hidden_files(project_), IsEmpty());
  EXPECT_THAT(all_files(tmp_), IsEmpty());
}

// Wrappers named ffmpeg and ffprobe without "#!" run through /bin/sh, as
// they would from a shell.
TEST_F(ComposeRun, RunsToolWrappersThatHaveNoInterpreterLine) {
  make_project(project_, 1);
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  for (const std::string tool : {"ffmpeg", "ffprobe"}) {
    write_file(bin / tool, fmt::format("exec '{}' \"$@\"\n", found_on_path(tool)));
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  auto run = start_with(bin);
  EXPECT_EQ(run->wait(120s), 0) << run->err();
  EXPECT_EQ(run->out(), "動画を生成しました: " + (project_ / "output.mp4").string() + "\n") << run->err();
  EXPECT_NE(read_file(project_ / "output.mp4"), "the earlier video");
}

}  // namespace
}  // namespace krn::e2e
