// compose interrupted while ffmpeg renders: ffmpeg goes with it, and the
// video the user already had stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "krn/platform/child_process.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void run_ffmpeg(const std::vector<std::string>& args) {
  auto tool = platform::spawn_child(args, {.quiet = true, .null_output = true});
  ASSERT_TRUE(tool);
  auto exit = platform::wait_child(*tool);
  ASSERT_TRUE(exit && exit->success()) << args.back();
}

// The ffmpeg that kestrune started, once it runs.
std::optional<pid_t> ffmpeg_child_of(pid_t parent) {
  std::istringstream children(read_file(fmt::format("/proc/{}/task/{}/children", parent, parent)));
  for (pid_t child; children >> child;) {
    if (read_file(fmt::format("/proc/{}/comm", child)) == "ffmpeg\n") return child;
  }
  return std::nullopt;
}

class ComposeInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(ComposeInterrupt, StopsFfmpegAndKeepsTheEarlierVideo) {
  const int number = GetParam();
  TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project / "timeline");
  fs::create_directories(dir / "tmp");
  // Ten minutes of sound at full size take ffmpeg far longer than the test waits.
  run_ffmpeg({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=600", "-ac", "2",
              (project / "full_dialogue.wav").string()});
  run_ffmpeg({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
              (project / "bg.png").string()});
  write_file(project / "timeline" / "subtitles.srt", "");
  write_file(project / "scene_map.json", R"({"default_image": "bg.png"})");
  write_file(project / "output.mp4", "the earlier video");

  Process compose({KRN_EXE, "compose", project.string()}, {{"TMPDIR", (dir / "tmp").string()}}, dir.path(),
                  Process::Streams{"/dev/null", dir / "out", dir / "err"});
  std::optional<pid_t> ffmpeg;
  ASSERT_TRUE(test::eventually([&] { return (ffmpeg = ffmpeg_child_of(compose.pid())).has_value(); }, 60s));
  compose.signal(number);

  EXPECT_EQ(compose.wait(30s), 1) << compose.err();
  EXPECT_THAT(compose.err(), HasSubstr("Error: ユーザーにより中断されました\n"));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*ffmpeg); }, 5s));
  EXPECT_EQ(read_file(project / "output.mp4"), "the earlier video");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(project))
    if (entry.path().filename().string().starts_with(".")) left.push_back(entry.path().filename());
  for (const auto& entry : fs::directory_iterator(dir / "tmp")) left.push_back(entry.path().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
  if (test::process_alive(*ffmpeg)) ::kill(*ffmpeg, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, ComposeInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace krn::e2e
