/*
 * Exercises build_logging, which turns LoggingSettings into one subscriber that feeds three sinks.
 * These are the console descriptor, a per-project run.log held in a slot that set_run_log fills
 * and empties, and a daily global file under log_dir written by a background thread. The returned
 * guards own the global file and the run-log slot, and releasing the global file drains its queue.
 * Each sink has its own filter: verbose widens only the console, a directive replaces all three,
 * and the runlog target goes only to run.log. The line format, the run-log writer, the line queue
 * that drops when full and the daily file are also tested on their own.
 */
#include "logging/logging.hpp"

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "logging/log_line.hpp"

namespace krn::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits on newlines and drops any text after the last one, so a partial final line is not
// counted.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The part of a line after the time stamp and level: "target: message".
std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  // 30 characters are the 23-character time stamp, a space, the level right-aligned to five
  // characters and another space; shorter lines are kept whole.
  for (const auto& line : lines_of(text)) out.push_back(line.size() > 30 ? line.substr(30) : line);
  return out;
}

// One logging set-up writing the console to a file and the global file to a
// temporary folder; the subscriber is installed for the test's duration.
class LoggingFixture : public ::testing::Test {
 protected:
  // Opens a fresh console file, builds logging with the global file under dir_/logs and installs
  // the subscriber for the whole process; a failed ASSERT here returns early and skips the rest.
  void start(std::uint8_t verbose, std::optional<std::string> directive = std::nullopt, bool color = false) {
    console_fd_ = ::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console_fd_, 0);
    LoggingSettings settings;
    settings.verbose = verbose;
    settings.directive = std::move(directive);
    settings.color = color;
    settings.console_fd = console_fd_;
    settings.log_dir = dir_ / "logs";
    auto setup = build_logging(settings, stderr);
    guards_ = std::move(setup.guards);
    ASSERT_TRUE(guards_.global_file);
    log::set_subscriber(setup.subscriber);
  }
  void TearDown() override {
    // The subscriber is cleared before the guards are dropped, so no later event reaches the sinks
    // those guards release.
    log::set_subscriber(nullptr);
    guards_ = {};
    if (console_fd_ >= 0) ::close(console_fd_);
  }

  std::string console() const { return test::read_file(dir_ / "console"); }
  // Flushes the global file's queue first.
  std::string global() {
    // Afterwards the global file is gone, so call this only once, after all logging in a test.
    guards_.global_file.reset();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) text += test::read_file(entry.path());
    return text;
  }
  void install_run_log(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // open_run_log opens folder/run.log but does not make the folder, as OpenFailureNamesThePath
    // shows, so the folder is created first.
    auto file = open_run_log(folder);
    ASSERT_TRUE(file) << file.error().one_line();
    set_run_log(*guards_.run_log, std::move(*file));
  }

  // One line per case: each level on kestrune, debug and trace on a nested krn_audio target, and
  // the summary and runlog targets at info.
  static void emit_all_kinds() {
    log::error("kestrune", "e");
    log::warn("kestrune", "w");
    log::info("kestrune", "i");
    log::debug("krn_audio::processor", "d");
    log::trace("krn_audio::processor", "t");
    log::info("summary", "s");
    log::info("runlog", "r");
  }

  test::TempDir dir_;
  int console_fd_ = -1;
  LoggingGuards guards_;
};

TEST_F(LoggingFixture, DefaultsSendEachLineToItsSinks) {
  start(0);
  install_run_log(dir_ / "p");
  emit_all_kinds();
  // Emptying the slot detaches run.log before the test reads it.
  set_run_log(*guards_.run_log, std::nullopt);
  // Default console: warn and above plus summary at info. run.log takes info and the runlog
  // target; the global file takes info but not runlog.
  EXPECT_THAT(bodies(console()), ElementsAre("kestrune: e", "kestrune: w", "summary: s"));
  EXPECT_THAT(bodies(test::read_file(dir_ / "p" / "run.log")),
              ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "summary: s", "runlog: r"));
  EXPECT_THAT(bodies(global()), ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "summary: s"));
}

TEST_F(LoggingFixture, VerboseWidensOnlyTheConsole) {
  start(2);
  install_run_log(dir_ / "p");
  emit_all_kinds();
  set_run_log(*guards_.run_log, std::nullopt);
  // verbose 2 adds info and krn_audio debug to the console but not trace; the file sinks are
  // unchanged.
  EXPECT_THAT(bodies(console()),
              ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "krn_audio::processor: d", "summary: s"));
  EXPECT_THAT(bodies(test::read_file(dir_ / "p" / "run.log")),
              ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "summary: s", "runlog: r"));
  EXPECT_THAT(bodies(global()), ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "summary: s"));
}

TEST_F(LoggingFixture, OneVerboseShowsInfo) {
  start(1);
  emit_all_kinds();
  EXPECT_THAT(bodies(console()), ElementsAre("kestrune: e", "kestrune: w", "kestrune: i", "summary: s"));
}

TEST_F(LoggingFixture, DirectiveReplacesTheDefaultsEverywhere) {
  // The bare trace admits everything except what narrower items cap: krn_audio=debug stops t and
  // runlog=off stops r, on every sink alike.
  start(0, "trace,runlog=off,krn_audio=debug");
  install_run_log(dir_ / "p");
  emit_all_kinds();
  set_run_log(*guards_.run_log, std::nullopt);
  const std::vector<std::string> expected{"kestrune: e", "kestrune: w", "kestrune: i", "krn_audio::processor: d",
                                          "summary: s"};
  EXPECT_EQ(bodies(console()), expected);
  EXPECT_EQ(bodies(test::read_file(dir_ / "p" / "run.log")), expected);
  EXPECT_EQ(bodies(global()), expected);
}

// runlog=info alone leaves every other target off; the runlog line still reaches only run.log,
// never the console or the global file.
TEST_F(LoggingFixture, DirectiveNeverShowsRunlogOnTheConsole) {
  start(0, "runlog=info");
  install_run_log(dir_ / "p");
  emit_all_kinds();
  set_run_log(*guards_.run_log, std::nullopt);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(global(), "");
  EXPECT_THAT(bodies(test::read_file(dir_ / "p" / "run.log")), ElementsAre("runlog: r"));
}

TEST_F(LoggingFixture, EmptyDirectiveWritesNothing) {
  // An empty directive overrides even verbose 2: nothing is enabled anywhere, and log::enabled
  // reports this for error too.
  start(2, "");
  install_run_log(dir_ / "p");
  emit_all_kinds();
  set_run_log(*guards_.run_log, std::nullopt);
  EXPECT_FALSE(log::enabled(log::Level::error));
  EXPECT_EQ(console(), "");
  EXPECT_EQ(test::read_file(dir_ / "p" / "run.log"), "");
  EXPECT_EQ(global(), "");
}

TEST_F(LoggingFixture, LineFormat) {
  start(0, "trace");
  // Fields follow the message as key=value pairs separated by spaces.
  const std::vector<log::Field> fields{{"engine", "voicevox"}, {"n", "3"}};
  log::emit(log::Level::info, "krn_engines::http_engine", "[voicevox] 起動", fields);
  log::trace("t", "x");
  log::debug("d", "x");
  log::warn("w", "x");
  log::error("e", "x");
  auto lines = lines_of(console());
  ASSERT_EQ(lines.size(), 5u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  // The first 24 characters are the stamp and its trailing space; the level field after them is
  // right-aligned to five characters.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line.substr(0, 24), stamp)) << line;
  EXPECT_EQ(lines[0].substr(24), " INFO krn_engines::http_engine: [voicevox] 起動 engine=voicevox n=3");
  EXPECT_EQ(lines[1].substr(24), "TRACE t: x");
  EXPECT_EQ(lines[2].substr(24), "DEBUG d: x");
  EXPECT_EQ(lines[3].substr(24), " WARN w: x");
  EXPECT_EQ(lines[4].substr(24), "ERROR e: x");
}

TEST(LogLine, LocalTimeWithMilliseconds) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  tm.tm_isdst = -1;
  // mktime reads tm as local time, with tm_isdst -1 letting it decide daylight saving, and the
  // formatter prints local time back, so the check holds in any zone. tm_mon is zero-based, so 1
  // prints as 02, and 7 ms prints padded to 007.
  auto time = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(7);
  log::Event event{time, log::Level::info, "kestrune", "m", {}};
  EXPECT_EQ(format_log_line(event, false), "2024-02-29 23:59:58.007  INFO kestrune: m\n");
}

TEST_F(LoggingFixture, ColourOnlyOnTheConsole) {
  // Colour codes appear only on the console: yellow around the padded WARN and dim around the
  // target with its colon. The file sinks get plain text.
  start(0, "info", /*color=*/true);
  install_run_log(dir_ / "p");
  log::warn("kestrune", "w");
  set_run_log(*guards_.run_log, std::nullopt);
  EXPECT_THAT(console(), HasSubstr("\x1b[33m WARN\x1b[0m"));
  EXPECT_THAT(console(), HasSubstr("\x1b[2mkestrune:\x1b[0m w\n"));
  EXPECT_THAT(test::read_file(dir_ / "p" / "run.log"), Not(HasSubstr("\x1b")));
  EXPECT_THAT(global(), Not(HasSubstr("\x1b")));
}

TEST_F(LoggingFixture, ProjectsKeepTheirRunLogsApart) {
  start(0);
  // Lines logged while no run log is set go only to the global file, and each install sends lines
  // to that project's run.log.
  log::info("kestrune", "before");
  install_run_log(dir_ / "a");
  log::info("kestrune", "a1");
  log::info("runlog", "a2");
  set_run_log(*guards_.run_log, std::nullopt);
  log::info("kestrune", "between");
  install_run_log(dir_ / "b");
  log::info("kestrune", "b1");
  set_run_log(*guards_.run_log, std::nullopt);
  // A second run of a project appends.
  install_run_log(dir_ / "a");
  log::info("kestrune", "a3");
  set_run_log(*guards_.run_log, std::nullopt);
  log::info("kestrune", "after");

  EXPECT_THAT(bodies(test::read_file(dir_ / "a" / "run.log")),
              ElementsAre("kestrune: a1", "runlog: a2", "kestrune: a3"));
  EXPECT_THAT(bodies(test::read_file(dir_ / "b" / "run.log")), ElementsAre("kestrune: b1"));
  EXPECT_THAT(bodies(global()), ElementsAre("kestrune: before", "kestrune: a1", "kestrune: between", "kestrune: b1",
                                            "kestrune: a3", "kestrune: after"));
}

TEST(RunLog, OpenFailureNamesThePath) {
  test::TempDir dir;
  // The run log is run.log inside the given folder; a missing folder gives an error naming the
  // full path, with errno 2 in the one-line form.
  auto file = open_run_log(dir / "missing");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "ログファイルを開けません: " + (dir / "missing" / "run.log").string());
  EXPECT_THAT(file.error().one_line(), HasSubstr("(os error 2)"));
}

TEST(RunLog, WriterWithoutAFileDiscardsTheLine) {
  auto slot = std::make_shared<RunLogSlot>();
  // With no file in the slot the line is discarded and the write still reports success.
  EXPECT_TRUE(RunLogWriter(slot).write_all("line\n"));
}

TEST(RunLog, FailedWriteIsReportedAndTheNextLineTriesAgain) {
  test::TempDir dir;
  int console_fd = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto slot = std::make_shared<RunLogSlot>();
  // Built by hand: three filters of which only the middle admits info, the console file for
  // messages, the shared slot and no global writer.
  LogSubscriber subscriber({*LogFilter::parse("off"), *LogFilter::parse("info"), *LogFilter::parse("off")}, false,
                           console_fd, slot, nullptr);
  // A descriptor opened read-only refuses writes.
  set_run_log(*slot, LogFile(platform::OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  subscriber.on_event({std::chrono::system_clock::now(), log::Level::info, "kestrune", "lost", {}});
  // The failed write is reported on the console with errno 9 instead of being thrown, and the line
  // is lost.
  EXPECT_THAT(test::read_file(dir / "console"),
              HasSubstr("run.log に書き込めません: Bad file descriptor (os error 9)"));
  auto file = open_run_log(dir.path());
  ASSERT_TRUE(file);
  set_run_log(*slot, std::move(*file));
  // After a working file is set, the next line is written, so one failure does not disable the run
  // log.
  subscriber.on_event({std::chrono::system_clock::now(), log::Level::info, "kestrune", "kept", {}});
  set_run_log(*slot, std::nullopt);
  EXPECT_THAT(bodies(test::read_file(dir / "run.log")), ElementsAre("kestrune: kept"));
  ::close(console_fd);
}

// A sink that holds the writer thread until released.
class GateSink : public LineSink {
 public:
  // entered tells the test that the writer thread is inside write, open releases it, and written
  // gathers what it was given.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::string written;
  };
  explicit GateSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void write(std::string_view lines) override {
    std::unique_lock lock(state_->mutex);
    state_->entered = true;
    state_->changed.notify_all();
    // Holds the writer thread, with the lock released while it waits, until the test sets open.
    state_->changed.wait(lock, [&] { return state_->open; });
    state_->written += lines;
  }

 private:
  std::shared_ptr<State> state_;
};

TEST(LineQueue, FullQueueDropsNewLinesWithoutWaiting) {
  auto state = std::make_shared<GateSink::State>();
  auto writer = std::make_unique<BackgroundWriter>(std::make_unique<GateSink>(state));
  auto queue = writer->queue();
  ASSERT_TRUE(queue->push("first\n"));
  {
    std::unique_lock lock(state->mutex);
    // Waits until the writer has taken first into the sink, so every later push lands in the queue
    // behind it.
    ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->entered; }));
  }
  // The writer is stuck on "first"; a burst from several threads fills the
  // queue and the rest is dropped, and every thread finishes.
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (queue->push(fmt::format("t{} n{} payload\n", t, i))) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads × 20000 = 160000 pushes. The test expects exactly 128000 to fit while the writer is
  // held, and the other 32000 to be counted as dropped.
  EXPECT_EQ(accepted.load(), 128000);
  EXPECT_EQ(queue->dropped(), static_cast<size_t>(kThreads * kPerThread - 128000));

  {
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  state->changed.notify_all();
  // Destroying the writer writes out the queued lines and joins its thread.
  writer.reset();  // drains and joins
  auto lines = lines_of(state->written);
  // first plus the 128000 accepted lines, each whole; after shutdown, pushes are refused.
  ASSERT_EQ(lines.size(), 128001u);
  EXPECT_EQ(lines[0], "first");
  const std::regex whole(R"(t\d n\d+ payload)");
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
  EXPECT_FALSE(queue->push("after close\n"));
}

TEST_F(LoggingFixture, LinesFromManyThreadsStayWhole) {
  start(0, "info");
  install_run_log(dir_ / "p");
  // 6 × 500 = 3000 lines of more than 200 characters each, written at once from several threads;
  // every line in both files must match whole, so none was split or interleaved.
  constexpr int kThreads = 6, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) log::info("kestrune", "thread {} line {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  set_run_log(*guards_.run_log, std::nullopt);
  const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO kestrune: thread \d line \d+ x{200})");
  // global() is called only once, after all threads have joined, because it releases the global
  // file.
  for (const std::string& text : {test::read_file(dir_ / "p" / "run.log"), global()}) {
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}

TEST(DailyLogFile, UtcDateNamesTheFileAndMidnightStartsTheNext) {
  test::TempDir dir;
  using namespace std::chrono;
  // The injected clock starts one millisecond before UTC midnight, so the write after the 1 ms
  // step falls in the next day's file.
  sys_time<milliseconds> now = sys_days(2025y / 12 / 31) + 23h + 59min + 59s + 999ms;
  auto file = DailyLogFile::open(dir / "logs", "kestrune.log", [&] { return system_clock::time_point(now); });
  ASSERT_TRUE(file) << file.error().one_line();
  ASSERT_TRUE(file->write("one\n"));
  now += 1ms;
  ASSERT_TRUE(file->write("two\n"));
  EXPECT_EQ(test::read_file(dir / "logs" / "kestrune.log.2025-12-31"), "one\n");
  EXPECT_EQ(test::read_file(dir / "logs" / "kestrune.log.2026-01-01"), "two\n");

  // A later start appends to the day's file.
  auto again = DailyLogFile::open(dir / "logs", "kestrune.log", [&] { return system_clock::time_point(now); });
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write("three\n"));
  EXPECT_EQ(test::read_file(dir / "logs" / "kestrune.log.2026-01-01"), "two\nthree\n");
}

TEST(DailyLogFile, FolderThatCannotBeMadeIsAnError) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  // A plain file where a folder is needed makes creating the logs folder fail with errno 20.
  auto file = DailyLogFile::open(dir / "plain" / "logs", "kestrune.log");
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().one_line(), HasSubstr("(os error 20)"));
}

}  // namespace
}  // namespace krn::app
