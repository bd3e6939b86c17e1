// The hidden file that ffmpeg renders into: held while its compose runs, so
// that a later compose of the output removes only what a killed one left.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "forked_child.hpp"
#include "krn/platform/output_lock.hpp"
#include "krn/video/temporary_output.hpp"
#include "compose_fixture.hpp"

namespace krn::video {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RenderFile : public testing::TempDir {};

TEST_F(RenderFile, RemovesTheRendersOfThisOutputThatNobodyHolds) {
  const fs::path folder = dir_ / "videos";
  fs::create_directories(folder);
  for (const char* name : {".output.tmp-abcdef.mp4", ".output.tmp-Z09azA.mp4"})
    testing::write_file(folder / name, "a killed compose's render");
  // What stays: another output's, names of other forms, a render that a
  // running compose holds, and names that are no file of anyone's.
  const std::vector<std::string> others = {
      ".other.tmp-abcdef.mp4", ".output.tmp-abcde.mp4",  ".output.tmp-abcdefg.mp4", ".output.tmp-abc_ef.mp4",
      ".output.tmp-abcdef.mkv", ".output.mp4.tmp-abcdef", "output.tmp-abcdef.mp4",   ".output.tmp-abcdef.mp4x",
      "output.mp4"};
  for (const auto& name : others) testing::write_file(folder / name, "not a dead render");
  fs::create_symlink(folder / "output.mp4", folder / ".output.tmp-linked.mp4");
  fs::create_directory(folder / ".output.tmp-folder.mp4");
  test::ForkedChild holder([&] {
    int fd = ::open((folder / ".output.tmp-HeLd00.mp4").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? "held" : "failed";
  });
  ASSERT_EQ(holder.result(), "held");

  std::vector<std::string> kept = others;
  kept.insert(kept.end(), {".output.tmp-linked.mp4", ".output.tmp-folder.mp4", ".output.tmp-HeLd00.mp4"});
  std::sort(kept.begin(), kept.end());
  {
    TemporaryOutput rendered(folder / "output.mp4");
    EXPECT_EQ(rendered.path().parent_path(), folder);
    EXPECT_TRUE(fs::is_regular_file(rendered.path()));
    EXPECT_TRUE(platform::file_in_use(rendered.path())) << "the render is not held";
    std::vector<std::string> now = kept;
    now.push_back(rendered.path().filename());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(names_in(folder), now);
  }
  EXPECT_EQ(names_in(folder), kept);
  // Once its compose has gone, the held one is a dead render too.
  holder.kill();
  TemporaryOutput next(folder / "output.mp4");
  EXPECT_FALSE(fs::exists(folder / ".output.tmp-HeLd00.mp4"));
}

TEST_F(RenderFile, InAMissingFolderOnlyANameIsPicked) {
  TemporaryOutput rendered(dir_ / "missing" / "out.mp4");
  EXPECT_EQ(rendered.path().parent_path(), dir_ / "missing");
  EXPECT_TRUE(rendered.path().filename().string().starts_with(".out.tmp-"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Many composes of one output at once, each making, writing and dropping
// render after render, while every start removes the dead ones: none may
// lose its own file to another.
TEST_F(RenderFile, ComposesOfOneOutputNeverRemoveAnotherOnesRender) {
  const fs::path output = dir_ / "output.mp4";
  constexpr int kComposes = 6;
  constexpr int kRenders = 150;
  std::vector<std::unique_ptr<test::ForkedChild>> composes;
  for (int k = 0; k < kComposes; ++k) {
    composes.push_back(std::make_unique<test::ForkedChild>([&, k] {
      int lost = 0;
      for (int n = 0; n < kRenders; ++n) {
        TemporaryOutput rendered(output);
        const std::string bytes = std::to_string(k) + "/" + std::to_string(n);
        // As ffmpeg writes it: by name, truncating. A file made anew at the
        // name would be held by nobody.
        bool held = platform::file_in_use(rendered.path());
        std::ofstream(rendered.path(), std::ios::binary | std::ios::trunc) << bytes;
        held = held && platform::file_in_use(rendered.path());
        if (!held || testing::file_bytes(rendered.path()) != bytes) ++lost;
        // Every tenth one a killed compose's render is left beside them.
        if (n % 10 == 0) {
          const std::string dead = fmt::format(".output.tmp-dead{}{}.mp4", k, n / 10 % 10);
          testing::write_file(output.parent_path() / dead, "dead");
        }
      }
      return std::to_string(lost);
    }));
  }
  for (auto& compose : composes) EXPECT_EQ(compose->result(std::chrono::seconds(120)), "0");
  composes.clear();
  TemporaryOutput last(output);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{last.path().filename()});
}

}  // namespace
}  // namespace krn::video
