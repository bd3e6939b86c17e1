// compose reads a large rendered video back for as long as a slow disk
// needs to read it through, and not for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compose_run.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Read at 20 MB/s in 10 s: the readback may take 40 s.
constexpr std::uintmax_t kRenderBytes = 200'000'000;

// An ffmpeg in `bin` that grows what it renders to kRenderBytes. The zeros
// take no room on disk, and ffprobe reads through them to the end as it
// would through the frames of a long video.
void add_growing_ffmpeg(const fs::path& bin) {
  write_file(bin / "ffmpeg", fmt::format("#!/bin/sh\n"
                                         "'{}' \"$@\" || exit\n"
                                         "for output; do :; done\n"
                                         "exec truncate -s {} \"$output\"\n",
                                         found_on_path("ffmpeg"), kRenderBytes));
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
}

// A Matroska output, whose frames the readback counts, over an earlier video.
class ComposeReadback : public ComposeRun {
 protected:
  ComposeReadback() {
    make_project(project_, 1);
    write_file(output_, "the earlier video");
  }

  // compose with an ffprobe that counts the frames after `answers_after`
  // seconds, or never.
  std::unique_ptr<Process> start_reading(std::optional<int> answers_after) {
    const fs::path bin = waiting_ffprobe(dir_ / "bin", "-count_packets", probe_pid_, answers_after);
    add_growing_ffmpeg(bin);
    return start_with(bin, {"-o", output_.string()});
  }

  const fs::path output_ = project_ / "output.mkv";
};

// Longer than any other ffprobe call may take, as reading an hour of
// 1080p from a hard disk does.
TEST_F(ComposeReadback, ASlowReadOfALargeVideoPasses) {
  auto compose = start_reading(31);
  EXPECT_EQ(compose->wait(120s), 0) << compose->err();
  EXPECT_EQ(compose->out(), "動画を生成しました: " + output_.string() + "\n");
  EXPECT_TRUE(test::read_number_file(probe_pid_).has_value()) << "the frames were counted slowly";
  EXPECT_EQ(fs::file_size(output_), kRenderBytes);
  EXPECT_THAT(hidden_files(project_), IsEmpty());
}

TEST_F(ComposeReadback, AReadThatNeverEndsFailsAtTheLimitOfItsFile) {
  auto compose = start_reading(std::nullopt);
  auto probe = waiting_probe(*compose);
  ASSERT_TRUE(probe) << compose->err();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(compose->wait(120s), 1) << compose->err();
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_THAT(compose->err(), HasSubstr("Error: ffmpeg の出力を動画として読めません: " + output_.string() + "\n"));
  EXPECT_THAT(compose->err(), EndsWith("    1: 40 秒でタイムアウトしました\n"));
  EXPECT_GT(waited, 35s);
  EXPECT_LT(waited, 60s);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*probe); }, 5s));
  EXPECT_EQ(read_file(output_), "the earlier video");
  EXPECT_THAT(hidden_files(project_), IsEmpty());
  if (test::process_alive(*probe)) ::kill(*probe, SIGKILL);
}

}  // namespace
}  // namespace krn::e2e
