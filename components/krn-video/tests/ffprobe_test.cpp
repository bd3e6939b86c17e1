/*
 * Runs probe_duration against a real WAV made with ffmpeg and against fake ffprobe shell scripts
 * written into the fixture folder, which is put on PATH. The TempDir fixture restores PATH
 * afterwards. The cases cover how the standard output is parsed, the exact arguments, ignoring
 * standard error, a missing program, and killing and reaping a probe that never ends.
 * readback_timeout is checked separately as a pure function of file size.
 */
#include "krn/video/ffprobe.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "media_fixture.hpp"

namespace krn::video {
namespace {

class ProbeDuration : public testing::TempDir {};

// The fixture WAV is 1.25 s, and the probe must report it exactly. A probe of a missing file
// fails, and the message names the path.
TEST_F(ProbeDuration, MeasuresRealMedia) {
  testing::make_wav(dir_ / "a.wav", 1.25);
  auto length = probe_duration(dir_ / "a.wav");
  ASSERT_TRUE(length) << length.error().one_line();
  EXPECT_DOUBLE_EQ(*length, 1.25);

  std::string missing = (dir_ / "missing.wav").string();
  auto failed = probe_duration(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "ffprobe が失敗しました: " + missing);
}

// The whole output must be one number. A trailing newline shows up in the message, and "1.5 2" is
// rejected as a whole rather than read as 1.5.
TEST_F(ProbeDuration, OutputThatIsNoNumber) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"echo N/A", "ffprobe 出力を数値に変換できません: N/A\n: invalid float literal"},
      {"echo", "ffprobe 出力を数値に変換できません: \n: cannot parse float from empty string"},
      {"printf '1.5 2'", "ffprobe 出力を数値に変換できません: 1.5 2: invalid float literal"},
      {"echo '+-1'", "ffprobe 出力を数値に変換できません: +-1\n: invalid float literal"},
  };
  // PATH holds only the fixture folder. The scripts use only the shell builtins echo and printf,
  // and their first line names /bin/sh by full path.
  set_path(dir_.string());
  for (const auto& c : cases) {
    testing::write_script(dir_ / "ffprobe", c.script);
    auto length = probe_duration("x.wav");
    ASSERT_FALSE(length) << c.script;
    EXPECT_EQ(length.error().one_line(), c.message);
  }
  // Surrounding whitespace, including a CR LF line end, and a leading '+' are accepted.
  testing::write_script(dir_ / "ffprobe", "printf ' +2.5\\r\\n'");
  auto padded = probe_duration("x.wav");
  ASSERT_TRUE(padded) << padded.error().one_line();
  EXPECT_EQ(*padded, 2.5);
}

TEST_F(ProbeDuration, ArgumentsAndQuietStreams) {
  set_path(dir_.string());
  // Prints its arguments; what it writes to standard error must not count.
  testing::write_script(dir_ / "ffprobe", "echo \"$*\" > \"$0.args\"; echo noise >&2; echo 3");
  // The name starts with a dash and holds a space. It must still arrive as the last argument,
  // after the fixed options.
  auto length = probe_duration("-odd name.wav");
  ASSERT_TRUE(length) << length.error().one_line();
  EXPECT_EQ(*length, 3.0);
  std::ifstream args(dir_ / "ffprobe.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "-v quiet -show_entries format=duration -of csv=p=0 -odd name.wav");
}

// With no ffprobe on PATH, the start itself fails, and the OS error 2 is appended to the message.
TEST_F(ProbeDuration, MissingProgram) {
  set_path(dir_.string());
  auto length = probe_duration("x.wav");
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().one_line(), "ffprobe の実行に失敗しました: x.wav: No such file or directory (os error 2)");
}

TEST_F(ProbeDuration, HangingProbeIsKilledAtTheTimeOut) {
  // The original PATH is kept after the folder so that sleep can be found. Because of exec, the
  // recorded PID is the sleeping process itself.
  set_path(dir_.string() + ":" + original_path());
  testing::write_script(dir_ / "ffprobe", "echo $$ > \"$0.pid\"; exec sleep 600");
  auto started = std::chrono::steady_clock::now();
  auto length = probe_duration("x.wav", std::chrono::seconds(1));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(length);
  // message() holds only the context; one_line() adds the timeout cause after ": ".
  EXPECT_EQ(length.error().message(), "ffprobe の実行に失敗しました: x.wav");
  EXPECT_EQ(length.error().one_line(), "ffprobe の実行に失敗しました: x.wav: 1 秒でタイムアウトしました");
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_EQ(kProbeTimeout, std::chrono::seconds(30));  // what compose waits

  int pid = 0;
  std::ifstream(dir_ / "ffprobe.pid") >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process is gone.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// 30 s, and the time to read the file at 20 MB/s in whole seconds.
TEST(ReadbackTimeout, GrowsWithTheFileSize) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::int64_t seconds;
  };
  // For example, 200,000,001 bytes is 10.00000005 s at 20 MB/s, which rounds up to 11 and gives
  // 41. The largest 64-bit size gives 922,337,203,686 + 30 without overflowing. An unknown size
  // gets the 30 s base.
  const Case cases[] = {
      {0, 30},
      {1, 31},
      {200'000'000, 40},
      {200'000'001, 41},
      {4'000'000'000, 230},
      {4'100'000'000, 235},
      {std::numeric_limits<std::uint64_t>::max(), 922'337'203'716},
      {std::nullopt, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readback_timeout(c.bytes), std::chrono::seconds(c.seconds)) << c.bytes.value_or(0);
  }
}

}  // namespace
}  // namespace krn::video
