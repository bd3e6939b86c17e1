/*
 * Exercises reserve_output_suffix, which picks a suffix for one generation's output set, trying
 * the plain set first and then "_1", "_2" and so on up to a limit, and holds a lock file named
 * after that set in the project folder until the reservation is destroyed. Each test fills a
 * folder with the plain outputs, then uses forked children to hold file locks or reservations, to
 * die while holding one, or to race each other. The tests cover lock naming and removal, takeover
 * of stale locks, skipping of numbered sets that already have files, and the errors for an
 * exhausted range, a missing folder and a file system without locks.
 */
#include "krn/export/output_set.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/platform/system_calls.hpp"
#include "temp_dir.hpp"
#include "wav_fixture.hpp"

namespace krn::exporter {
namespace {

namespace fs = std::filesystem;

// A project folder with the outputs of one generation in their plain names.
class OutputSetTest : public ::testing::Test {
 protected:
  OutputSetTest() : dir("krn_output_set") {
    fs::create_directories(dir / "audio");
    fs::create_directories(dir / "timeline");
    files = {dir / "audio/voice_0001.wav",     dir / "audio/voice_0002.wav",   dir / "timeline/subtitles.srt",
             dir / "timeline/timeline.fcpxml", dir / "timeline/timeline.json", dir / "full_dialogue.wav"};
  }

  // Writes three bytes into each output of the set with this suffix, so later checks can tell
  // whether a reservation touched them.
  void create_all(std::string_view suffix) {
    for (const auto& file : files) test::write_file(numbered_path(file, suffix), "old");
  }

  // The suffix that a reservation in a second process got, which it then holds.
  std::string reserve_in_child_text() {
    // Static, so the reservation outlives this call and the child keeps holding the set after
    // reporting its suffix.
    static std::optional<OutputReservation> kept;
    auto reservation = reserve_output_suffix(files, dir.path(), 100);
    // The error comes back as text, so the parent can compare it like any other result.
    if (!reservation) return "error: " + reservation.error().message();
    std::string suffix = reservation->suffix;
    kept.emplace(std::move(*reservation));
    return "reserved[" + suffix + "]";
  }

  test::TempDir dir;
  std::vector<fs::path> files;
};

TEST_F(OutputSetTest, FreePlainSetIsChosenAndReleaseDeletesItsLock) {
  create_all("");
  {
    auto reservation = reserve_output_suffix(files, dir.path(), 100);
    ASSERT_TRUE(reservation) << reservation.error().one_line();
    EXPECT_EQ(reservation->suffix, "");
    // The plain set's lock has no suffix in its name; set n uses ".krn_generation_n.lock".
    EXPECT_EQ(reservation->lock.path, dir / ".krn_generation.lock");
    EXPECT_TRUE(fs::exists(dir / ".krn_generation.lock"));
    EXPECT_EQ(fs::file_size(dir / ".krn_generation.lock"), 0u);
    // The lock descriptor must not leak into programs started with exec while the set is held.
    EXPECT_NE(::fcntl(reservation->lock.file.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // Destroying the reservation releases the lock and deletes its file.
  EXPECT_FALSE(fs::exists(dir / ".krn_generation.lock"));
  // Reserving never writes to the outputs: each one still holds its three bytes.
  for (const auto& file : files) EXPECT_EQ(fs::file_size(file), 3u);
}

TEST_F(OutputSetTest, PlainOutputLockedByAnotherProgramLeadsToSetOne) {
  create_all("");
  fs::path wav = dir / "full_dialogue.wav";
  // Holds a shared flock on one plain output, as a program that has the file open might.
  test::ForkedChild editor([&] {
    int fd = ::open(wav.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? "open" : "failed";
  });
  ASSERT_EQ(editor.result(), "open");
  auto reservation = reserve_output_suffix(files, dir.path(), 100);
  ASSERT_TRUE(reservation) << reservation.error().one_line();
  EXPECT_EQ(reservation->suffix, "_1");
  EXPECT_EQ(reservation->lock.path, dir / ".krn_generation_1.lock");
  // A busy output rules out the plain set before its lock is even created.
  EXPECT_FALSE(fs::exists(dir / ".krn_generation.lock")) << "the plain lock is not tried";
}

TEST_F(OutputSetTest, PlainSetGeneratedByAnotherRunLeadsToFirstFreeNumber) {
  create_all("");
  // Set 1 is skipped because one of its files exists, although nothing holds it.
  test::write_file(numbered_path(files[3], "_1"), "");  // one file of set 1 is left from before
  test::ForkedChild other_run([&] { return reserve_in_child_text(); });
  ASSERT_EQ(other_run.result(), "reserved[]");
  auto reservation = reserve_output_suffix(files, dir.path(), 100);
  ASSERT_TRUE(reservation) << reservation.error().one_line();
  EXPECT_EQ(reservation->suffix, "_2");
  // The child still holds the plain set, so its lock file stays.
  EXPECT_TRUE(fs::exists(dir / ".krn_generation.lock"));
  // The attempt at set 1 leaves no lock file behind.
  EXPECT_FALSE(fs::exists(dir / ".krn_generation_1.lock"));
}

TEST_F(OutputSetTest, LockLeftByKilledRunIsTakenOver) {
  test::ForkedChild crashed([&] { return reserve_in_child_text(); });
  ASSERT_EQ(crashed.result(), "reserved[]");
  // The lock file outlives the killed process, but its lock does not, so the next reservation
  // takes the file over.
  crashed.kill();
  ASSERT_TRUE(fs::exists(dir / ".krn_generation.lock"));
  {
    auto reservation = reserve_output_suffix(files, dir.path(), 100);
    ASSERT_TRUE(reservation) << reservation.error().one_line();
    EXPECT_EQ(reservation->suffix, "");
  }
  EXPECT_FALSE(fs::exists(dir / ".krn_generation.lock"));
}

TEST_F(OutputSetTest, NoFreeNumberUpToTheLimit) {
  create_all("");
  fs::path wav = dir / "full_dialogue.wav";
  test::ForkedChild editor([&] {
    // Holds a POSIX record lock (l_len 0 covers the whole file) rather than a flock, so both kinds
    // of lock are detected.
    int fd = ::open(wav.c_str(), O_RDWR);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &range) == 0 ? "open" : "failed";
  });
  ASSERT_EQ(editor.result(), "open");
  // n % 6 cycles through the six outputs, so each number from 1 to 100 gets exactly one leftover
  // file; e.g. n = 7 writes files[1] with "_7".
  for (int n = 1; n <= 100; ++n) test::write_file(numbered_path(files[n % files.size()], "_" + std::to_string(n)), "");

  auto none = reserve_output_suffix(files, dir.path(), 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "使用中の出力を回避する空き連番(100まで)が見つかりませんでした");
  auto small = reserve_output_suffix(files, dir.path(), 3);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "使用中の出力を回避する空き連番(3まで)が見つかりませんでした");
  // A failed search leaves no lock file of any set.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().extension() == ".lock") << entry.path();

  // Raising the limit to 101 reaches a number with no leftover file.
  auto widened = reserve_output_suffix(files, dir.path(), 101);
  ASSERT_TRUE(widened) << widened.error().one_line();
  EXPECT_EQ(widened->suffix, "_101");
}

TEST_F(OutputSetTest, MissingProjectFolderIsAnError) {
  auto reservation = reserve_output_suffix(files, dir / "missing", 100);
  ASSERT_FALSE(reservation);
  // The error names the lock file and the system's error.
  EXPECT_EQ(reservation.error().one_line(),
            "ロックファイルを作成できません: " + (dir / "missing" / ".krn_generation.lock").string() +
                ": No such file or directory (os error 2)");
}

// A file system without locks (NFS without its lock daemon): every set would
// fail alike, so the first attempt ends the search and leaves no lock file.
int flock_calls = 0;
// Counts calls and fails each one with ENOLCK, the result on a file system without locks.
int no_locks_flock(int, int) {
  ++flock_calls;
  errno = ENOLCK;
  return -1;
}

TEST_F(OutputSetTest, FolderWithoutFileLocksStopsAtTheFirstAttempt) {
  platform::system_calls::set_flock_for_tests(no_locks_flock);
  flock_calls = 0;
  auto reservation = reserve_output_suffix(files, dir.path(), 100);
  platform::system_calls::set_flock_for_tests(nullptr);
  ASSERT_FALSE(reservation);
  EXPECT_EQ(reservation.error().one_line(), "このフォルダではファイルロックが使えません: " + dir.path().string() +
                                                ": No locks available (os error 37)");
  // The search stops after one attempt instead of trying every number.
  EXPECT_EQ(flock_calls, 1);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
}

TEST_F(OutputSetTest, SimultaneousRunsNeverShareASet) {
  create_all("");
  // Stale lock files of sets 0 and 2, so that takeovers race as well as creations.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().extension() == ".lock") fs::remove(entry.path());
    if (round > 0) {
      test::write_file(dir / ".krn_generation.lock", "");
      test::write_file(dir / ".krn_generation_2.lock", "");
    }
    int go[2];
    // The pipe is a start gate: each child blocks in read until every write end is closed and read
    // returns end of file.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<test::ForkedChild>> runs;
    for (int i = 0; i < 6; ++i) {
      runs.push_back(std::make_unique<test::ForkedChild>([&] {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // all start when the parent closes its end
        return reserve_in_child_text();
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> seen;
    for (auto& run : runs) {
      std::string result = run->result();
      // A repeated result means two children got the same set.
      EXPECT_TRUE(seen.insert(result).second) << result << " was reserved twice";
      EXPECT_EQ(result.rfind("reserved[", 0), 0u) << result;
    }
    EXPECT_EQ(seen.size(), 6u);
  }
}

TEST_F(OutputSetTest, OwnershipHoldsThroughReleasesAndTakeovers) {
  // Runs that reserve and release over and over: at no moment may two of them
  // own one set. Each owner marks its set with a file that only one can create.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<test::ForkedChild>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::make_unique<test::ForkedChild>([&] {
      ::close(go[1]);
      char byte;
      (void)!::read(go[0], &byte, 1);
      for (int round = 0; round < 300; ++round) {
        // With no output files, only the locks decide which set is free.
        auto reservation = reserve_output_suffix({}, dir.path(), 100);
        if (!reservation) return "error: " + reservation.error().message();
        fs::path mark = dir / ("owner" + reservation->suffix);
        // O_EXCL makes the creation fail if another owner's mark for this set still exists.
        int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return "set [" + reservation->suffix + "] owned twice";
        ::close(fd);
        ::unlink(mark.c_str());
      }
      return std::string("ok");
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (auto& run : runs) EXPECT_EQ(run->result(), "ok");
}

}  // namespace
}  // namespace krn::exporter
