/*
 * Tests write_file_atomically, AtomicFile and remove_leftover_temporaries against real folders.
 * The fixture lists and reads what is left in a fresh temporary folder. Failures are made by an
 * injected write fault, by a file size limit, and by a small tmpfs in a private mount namespace.
 * Each test checks that a failed write leaves no temporary behind and no changed final file.
 */
#include "krn/platform/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "forked_child.hpp"

namespace krn::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  // Clears the fault so a failing test cannot leave it installed for the next one.
  void TearDown() override { set_write_fault_for_tests(nullptr); }

  // Sorted so that it compares equal to a fixed vector whatever order the folder lists in.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared before dir, so it is built first and dir reads a made path.
  const test::TempDir temp_{"krn_atomic_file"};
  const fs::path dir = temp_.path();
};

// Each write call after the first 10 bytes fails as a full device would.
int full_after_ten(std::size_t so_far) { return so_far >= 10 ? ENOSPC : 0; }
// Fails the very first write call.
int full_at_once(std::size_t) { return ENOSPC; }

TEST_F(AtomicFileTest, WritesWholeUnderTheFinalNameWithTheUsualMode) {
  const fs::path path = dir / "out.srt";
  // A larger old file, so a leftover tail would show in the read-back.
  std::ofstream(path) << std::string(100000, 'x');
  ASSERT_TRUE(write_file_atomically(path, std::string_view("new content")));
  EXPECT_EQ(read(path), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"out.srt"});

  // umask can only be read by setting it, so it is set and then restored; with 022 the file must
  // be 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(AtomicFileTest, TemporaryIsHiddenBesideTheFinalNameUntilCommitted) {
  const fs::path path = dir / "full_dialogue.wav";
  auto file = AtomicFile::create(path);
  ASSERT_TRUE(file);
  const std::string temporary = file->temporary_path().filename().string();
  EXPECT_EQ(file->temporary_path().parent_path(), dir);
  EXPECT_TRUE(temporary.starts_with(".full_dialogue.wav.tmp-")) << temporary;
  // The suffix is exactly six characters long.
  EXPECT_EQ(temporary.size(), std::string(".full_dialogue.wav.tmp-").size() + 6);
  ASSERT_TRUE(file->write(std::string_view("RIFF")));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(names(), std::vector<std::string>{temporary});
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(names(), std::vector<std::string>{"full_dialogue.wav"});

  // Dropped without a commit: nothing stays.
  {
    // Dropped without a commit, its temporary must go.
    auto abandoned = AtomicFile::create(dir / "other.wav");
    ASSERT_TRUE(abandoned);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"full_dialogue.wav"});
}

TEST_F(AtomicFileTest, FailedWriteRemovesItsTemporaryAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    WriteFault fault;
    bool existing;
  };
  // Each fault timing is tried both with and without an old final file.
  for (const Case& c :
       {Case{"at once", full_at_once, false}, Case{"after ten bytes", full_after_ten, false},
        Case{"at once, old file", full_at_once, true}, Case{"after ten bytes, old file", full_after_ten, true}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "voice_0001.wav";
    if (c.existing) std::ofstream(path) << "old";
    set_write_fault_for_tests(c.fault);
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file) << c.name;
    auto first = file->write(std::string_view("0123456789"));
    // With full_after_ten the first 10 bytes pass and "more" fails; with full_at_once the first
    // write already fails and is kept as the result.
    auto second = first ? file->write(std::string_view("more")) : first;
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error().code, ENOSPC) << c.name;
    EXPECT_FALSE(file->commit()) << c.name;
    set_write_fault_for_tests(nullptr);
    // No temporary is left, and only an old file survives, unchanged.
    EXPECT_EQ(names(), c.existing ? std::vector<std::string>{"voice_0001.wav"} : std::vector<std::string>{}) << c.name;
    if (c.existing) {
      EXPECT_EQ(read(path), "old") << c.name;
    }
  }
}

TEST_F(AtomicFileTest, FailedRenameRemovesItsTemporary) {
  fs::create_directories(dir / "taken");
  // A folder in the way makes the rename fail with EISDIR, and the temporary is still removed.
  auto written = write_file_atomically(dir / "taken", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (OsError{EISDIR, "rename"}));
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  // A missing parent fails earlier, when the temporary is opened.
  EXPECT_EQ(write_file_atomically(dir / "missing" / "x", std::string_view("x")).error(), (OsError{ENOENT, "open"}));
}

// A real short write and then EFBIG from the kernel: the file size limit
// stands in for a full disk without any privilege.
TEST_F(AtomicFileTest, FileSizeLimitIsAFailedWriteThatLeavesNothing) {
  const fs::path path = dir / "timeline.json";
  test::ForkedChild child([&] {
    // Ignored, so that going past the limit returns EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against 100000 to write: the write is short at first and then fails.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    auto written = write_file_atomically(path, std::string(100000, 'x'));
    return written ? std::string("written") : std::to_string(written.error().code);
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.result(), std::to_string(EFBIG));
  // Not even a partial temporary remains.
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// A small tmpfs filled up: only where this process may mount one in a
// mount namespace of its own (root, or unprivileged user namespaces).
TEST_F(AtomicFileTest, FullFileSystemLeavesNoPartialFile) {
  const fs::path mount_point = dir / "small";
  fs::create_directories(mount_point);
  test::ForkedChild child([&] {
    // Root needs only a new mount namespace; others need a user namespace first to gain the right
    // to mount.
    int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0) return std::string("skip: unshare");
    // Private mounts keep the tmpfs out of the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private");
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("skip: mount");
    std::string report;
    // 256 KiB cannot fit in 64k, so this write fails with ENOSPC.
    auto big = write_file_atomically(mount_point / "full_dialogue.wav", std::string(256 * 1024, 'x'));
    report += big ? "written" : std::to_string(big.error().code);
    // The small file still fits, which shows that the failed temporary's space was freed.
    auto small = write_file_atomically(mount_point / "subtitles.srt", std::string_view("1\n"));
    report += small ? " small" : " small failed";
    for (const auto& entry : fs::directory_iterator(mount_point)) report += " " + entry.path().filename().string();
    return report;
  });
  ASSERT_TRUE(child.started());
  std::string report = child.result();
  // Without the needed privilege, the test skips instead of failing.
  if (report.starts_with("skip")) GTEST_SKIP() << "no tmpfs in a private mount namespace: " << report;
  // The error code, " small", then subtitles.srt as the only name in the folder.
  EXPECT_EQ(report, std::to_string(ENOSPC) + " small subtitles.srt");
}

TEST_F(AtomicFileTest, LeftoverTemporariesOfTheGivenNamesAreRemoved) {
  fs::create_directories(dir / "audio");
  // Only "." + given name + ".tmp-" + six characters, in the given name's own folder, are removed.
  const std::vector<std::string> removed = {".full_dialogue.wav.tmp-a1B2c3", "audio/.voice_0001.wav.tmp-ZZZZZZ"};
  const std::vector<std::string> kept = {
      ".full_dialogue_1.wav.tmp-a1B2c3",      // another set's name
      ".notes.txt.tmp-a1B2c3",                // another name
      "audio/.full_dialogue.wav.tmp-a1B2c3",  // the name in another folder
      ".full_dialogue.wav.tmp-a1B2",          // not names of temporary files
      ".full_dialogue.wav.tmp-a1B2c!",
      "full_dialogue.wav.tmp-a1B2c3",
      "full_dialogue.wav",
  };
  for (const auto* list : {&removed, &kept})
    for (const auto& name : *list) std::ofstream(dir / name) << "x";
  // Paths are full final names; each one's folder is searched for its own temporaries.
  remove_leftover_temporaries(std::vector<fs::path>{dir / "full_dialogue.wav", dir / "audio" / "voice_0001.wav"});
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace krn::platform
