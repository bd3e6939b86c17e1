#include "krn/platform/output_lock.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "forked_child.hpp"

namespace krn::platform {
namespace {

namespace fs = std::filesystem;

class OutputLockTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content = "data") {
    fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  const test::TempDir temp_{"krn_output_lock"};
  const fs::path dir = temp_.path();
};

// A child that keeps the file open with a lock taken by `lock` on its descriptor.
std::string hold_with(const fs::path& path, bool (*lock)(int fd)) {
  int fd = ::open(path.c_str(), O_RDWR);
  return fd >= 0 && lock(fd) ? "locked" : "failed";
}

bool record_lock(int fd, short type, int command) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 1;
  range.l_len = 2;
  return ::fcntl(fd, command, &range) == 0;
}

TEST_F(OutputLockTest, InUseWhenNotWritableOrLockedElsewhere) {
  EXPECT_FALSE(file_in_use(dir / "missing.wav"));
  fs::path plain = file("plain.wav");
  EXPECT_FALSE(file_in_use(plain));
  EXPECT_FALSE(file_in_use(plain)) << "the test itself must leave no lock behind";
  EXPECT_TRUE(file_in_use(dir));  // a folder cannot be opened for writing
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(file_in_use(dir / "fifo"));

  struct Case {
    const char* what;
    bool (*lock)(int fd);
  };
  const Case cases[] = {
      {"exclusive flock", [](int fd) { return ::flock(fd, LOCK_EX) == 0; }},
      {"shared flock", [](int fd) { return ::flock(fd, LOCK_SH) == 0; }},
      {"POSIX write lock on a range", [](int fd) { return record_lock(fd, F_WRLCK, F_SETLK); }},
      {"POSIX read lock on a range", [](int fd) { return record_lock(fd, F_RDLCK, F_SETLK); }},
      {"open-file-description lock", [](int fd) { return record_lock(fd, F_WRLCK, F_OFD_SETLK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path = file(std::string("held_") + std::to_string(&c - cases) + ".wav");
    test::ForkedChild holder([&] { return hold_with(path, c.lock); });
    ASSERT_EQ(holder.result(), "locked");
    EXPECT_TRUE(file_in_use(path));
    holder.kill();
    EXPECT_FALSE(file_in_use(path));
  }
  // Nothing was truncated or created along the way.
  std::ifstream in(plain, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
}

TEST_F(OutputLockTest, CreatesTakesOverOrFindsHeld) {
  fs::path path = dir / ".lock";
  auto first = try_lock_file(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_NE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC, 0);
  // Any other open of the file is refused while the handle is open, in this
  // process as in any other.
  auto again = try_lock_file(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  test::ForkedChild other([&] {
    auto attempt = try_lock_file(path);
    return !attempt ? "error" : *attempt ? "acquired" : "held";
  });
  EXPECT_EQ(other.result(), "held");
  other.kill();  // a forked child shares our open file, and with it the lock

  // Closing without deleting leaves a stale file that the next try takes over.
  (*first)->reset();
  auto taken = try_lock_file(path);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  release_lock_file(**taken, path);
  EXPECT_FALSE(**taken);
  EXPECT_FALSE(fs::exists(path));
  release_lock_file(**taken, path);  // a second release does nothing

  auto no_folder = try_lock_file(dir / "missing" / ".lock");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), (OsError{ENOENT, "open"}));
}

TEST_F(OutputLockTest, ReleaseLeavesAnotherRunsFileAlone) {
  fs::path path = dir / ".lock";
  auto mine = try_lock_file(path);
  ASSERT_TRUE(mine && *mine);
  // Someone removed our file and another run made a new one in its place.
  fs::remove(path);
  auto theirs = try_lock_file(path);
  ASSERT_TRUE(theirs && *theirs);
  release_lock_file(**mine, path);
  EXPECT_TRUE(fs::exists(path));
  release_lock_file(**theirs, path);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OutputLockTest, KilledHolderLeavesStaleLock) {
  fs::path path = dir / ".lock";
  test::ForkedChild crashed([&] {
    auto attempt = try_lock_file(path);
    if (attempt && *attempt) {
      static LockHandle kept;
      kept = std::move(**attempt);
      return "acquired";
    }
    return "failed";
  });
  ASSERT_EQ(crashed.result(), "acquired");
  auto while_held = try_lock_file(path);
  ASSERT_TRUE(while_held.has_value());
  EXPECT_FALSE(while_held->has_value());
  crashed.kill();
  EXPECT_TRUE(fs::exists(path));
  auto after = try_lock_file(path);
  ASSERT_TRUE(after && *after);
}

// A run started with its standard streams closed must not get the lock on
// one: every child would then inherit it as that stream.
TEST_F(OutputLockTest, LockStaysOffTheStandardStreams) {
  fs::path path = dir / ".lock";
  test::ForkedChild child([&] {
    ::close(0);
    ::close(1);
    ::close(2);
    auto attempt = try_lock_file(path);
    if (!attempt || !*attempt) return "failed";
    return (**attempt).get() > 2 ? "above" : "on a standard stream";
  });
  EXPECT_EQ(child.result(), "above");
}

}  // namespace
}  // namespace krn::platform
