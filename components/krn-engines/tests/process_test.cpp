/*
 * Exercises ensure_engine_running and release_engine_process against a real test server on a
 * reserved port, with the private folder for lock and token files pointed into a temporary
 * directory. Each test starts through the Process fixture, whose health check counts its calls and
 * asks the port for an answer. Results are read back through captured log lines, the slot's
 * record, process liveness and flock probes on the token and startup lock files. Other instances
 * are simulated by forking this test process; their results come back over a pipe, and a hold that
 * must persist is kept in a static until the fork is killed.
 */
#include "krn/engines/process.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "krn/core/log.hpp"
#include "krn/engines/engine_key.hpp"
#include "krn/engines/engine_process.hpp"
#include "krn/engines/lock.hpp"
#include "krn/platform/launch.hpp"
#include "process_probe.hpp"

namespace krn::engines {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Log lines as "level target: message".
class Capture : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    // The numeric level indexes this table, position 1 for error through 5 for trace, giving lines
    // such as "info krn_engines::process: [test] ..." that the tests compare whole.
    static constexpr const char* names[] = {"", "error", "warn", "info", "debug", "trace"};
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", names[static_cast<int>(event.level)], event.target, event.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Tests clear between phases so the following ElementsAre checks see only what one call logged.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Another instance: a forked copy of this test that runs `body`, sends back
// what it returns and then exits, or stays until killed.
struct OtherInstance {
  // The pid comes from fork and is used for kill and waitpid; out is the read end of the pipe the
  // child writes its result into.
  pid_t pid = -1;
  int out = -1;

  OtherInstance(pid_t pid, int out) : pid(pid), out(out) {}
  // The moved-from object gives up the pipe by taking -1, so its destructor does not close the
  // descriptor now owned here; the pid owns nothing and is just copied.
  OtherInstance(OtherInstance&& other) noexcept : pid(other.pid), out(std::exchange(other.out, -1)) {}
  OtherInstance& operator=(OtherInstance&&) = delete;

  // Reads one byte at a time until the NUL the child appends, or until read fails or hits end of
  // file; the NUL is what ends the read for a child started with stay, since that child keeps its
  // write end open while it pauses.
  std::string result() {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\0') text += c;
    return text;
  }
  // Blocks until the child exits and reaps it; a staying child has to be killed first, while a
  // non-staying one exits after its write.
  void wait() {
    int status;
    ::waitpid(pid, &status, 0);
  }
  // Closes only the pipe; the child is neither killed nor reaped here.
  ~OtherInstance() {
    if (out >= 0) ::close(out);
  }
};

// The child runs body on its own copy of memory, so references captured by body reach the child's
// copies and nothing it changes reaches the parent.
template <class Body>
OtherInstance start_other_instance(Body body, bool stay) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of any engine process the child execs, so no outside
  // process keeps the write end open after the child is gone.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = body();
    text += '\0';
    // A failed write ends the child with status 1, and the parent's read then sees end of file and
    // returns an empty result; _exit here and below skips the destructors and exit handlers of the
    // copied test state.
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
    while (stay) ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closes its write end first so that only the child holds the pipe open.
  return OtherInstance{pid, fds[0]};
}

// Puts a newline after every line, so an empty log gives an empty string and a single line "x"
// gives "x\n", matching the one-line results the tests expect.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& line : lines) out += line + "\n";
  return out;
}

class Process : public ::testing::Test {
 protected:
  // Saves any existing KRN_TEST_PRIVATE_FOLDER so TearDown can restore it, then installs a fresh
  // capture as the log subscriber.
  void SetUp() override {
    if (const char* runtime = std::getenv("KRN_TEST_PRIVATE_FOLDER")) old_runtime_dir_ = runtime;
    // Lock and token files land here, not in the user's own folder.
    ::setenv("KRN_TEST_PRIVATE_FOLDER", (dir_ / "kestrune").c_str(), 1);
    capture_ = std::make_shared<Capture>();
    log::set_subscriber(capture_);
  }
  // Removes the subscriber before putting the variable back as it was, unsetting it if it had no
  // earlier value.
  void TearDown() override {
    log::set_subscriber(nullptr);
    if (old_runtime_dir_)
      ::setenv("KRN_TEST_PRIVATE_FOLDER", old_runtime_dir_->c_str(), 1);
    else
      ::unsetenv("KRN_TEST_PRIVATE_FOLDER");
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Tests pass this key to startup_lock_path and engine_token_path to probe the lock and token
  // files that belong to the name "test" at this URL.
  std::string key() const { return engine_key("test", url()); }

  // Launches the test server on the reserved port under the name "test"; StartUpLockGivenUp shows
  // the same timeout also bounds the wait for the startup lock.
  EngineLaunch server_launch(std::chrono::seconds timeout = 20s) const {
    return EngineLaunch{"test", url(), KRN_PROCESS_SERVER, {"--port", std::to_string(port_)}, timeout};
  }

  // Each call counts into checks_ and passes when the server answers a GET on the port; tests
  // compare checks_ with exact counts, such as one check when a server already answers.
  HealthCheck health() {
    return [this](std::stop_token, std::chrono::milliseconds) {
      ++checks_;
      return test::http_get(port_).has_value();
    };
  }

  // A server that was there before this instance came.
  pid_t start_server_by_hand() {
    // Launched directly, outside ensure_engine_running, so no keeper belongs to it; the tests end
    // it with kill_child themselves.
    auto pid = platform::launch_direct({KRN_PROCESS_SERVER, {"--port", std::to_string(port_)}});
    EXPECT_TRUE(pid);
    EXPECT_TRUE(test::eventually([&] { return test::http_get(port_).has_value(); }));
    return *pid;
  }

  // The test server's answer body is its own pid, so this tells which process serves the port, or
  // gives -1 when nothing answers.
  pid_t server_pid() {
    auto body = test::http_get(port_);
    return body ? std::stoi(*body) : -1;
  }

  std::optional<std::string> old_runtime_dir_;
  // Members initialize in declaration order: temp_ comes before dir_, and reserved_ before port_,
  // because each later member reads the earlier one.
  const test::TempDir temp_{"krn_process"};
  const std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<Capture> capture_;
  // The launcher is given the URL before the server exists, so the port is
  // held for the server from the start of the test to its end.
  test::ReservedPort reserved_;
  const int port_ = reserved_.port();
  // Atomic because the keeper_end and stopper threads in some tests read it while the start's
  // checks write it.
  std::atomic<int> checks_{0};
};

// A full launch through a keeper: the start logs the launch line and a confirmation, neither the
// server nor the keeper inherits this process's descriptors, one release ends server, grandchild
// and keeper, and a second release does nothing.
TEST_F(Process, LaunchesSilentEngineAndReleaseEndsItWithItsChild) {
  auto child_file = dir_ / "child.pid";
  EngineLaunch launch = server_launch();
  // With --child-pid-file the server writes the pid of a grandchild into child_file, and release
  // is expected to end that process too.
  launch.args.insert(launch.args.end(), {"--child-pid-file", child_file.string()});
  // Not close-on-exec on purpose: the server must still not get it.
  auto marker = dir_ / "marker";
  std::ofstream(marker) << "x";
  // Opened without O_CLOEXEC, so only the launcher itself can keep this descriptor from the server
  // and the keeper.
  int marker_fd = ::open(marker.c_str(), O_RDONLY);

  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(launch, health(), slot));
  ::close(marker_fd);

  ASSERT_TRUE(slot.record);
  // Set here because this start launched the server; the already-answering case below has no
  // child.
  ASSERT_TRUE(slot.record->child());
  EXPECT_TRUE(slot.record->assigned());
  pid_t server = *slot.record->child();
  EXPECT_EQ(server_pid(), server);
  EXPECT_THAT(capture_->lines(),
              ElementsAre("info krn_engines::process: [test] 起動を確認できません。プロセスを起動します: " +
                              std::string(KRN_PROCESS_SERVER) + " --port " + std::to_string(port_) +
                              " --child-pid-file " + child_file.string(),
                          "info krn_engines::process: [test] エンジンの起動を確認しました。"));

  // Neither the server nor its keeper holds anything of this instance.
  pid_t keeper = test::parent_of(server);
  // The server runs under a keeper process rather than directly under this test.
  ASSERT_NE(keeper, ::getpid());
  for (pid_t pid : {server, keeper}) {
    auto files = test::open_files(pid);
    EXPECT_THAT(files, Not(Contains(marker.string()))) << pid;
    EXPECT_THAT(files, Not(Contains(startup_lock_path(key()).string()))) << pid;
  }
  EXPECT_THAT(test::open_files(server), Not(Contains(engine_token_path(key()).string())));
  // The startup lock is already free again once the start has returned.
  EXPECT_EQ(try_startup_lock(key())->status, LockAttempt::Status::acquired);

  // The grandchild's pid is written after the server starts, so the file is polled for.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(child_file); }));
  pid_t grandchild = 0;
  std::ifstream(child_file) >> grandchild;
  ASSERT_GT(grandchild, 0);

  // Cleared so the expectation below sees only the release's own line.
  capture_->clear();
  release_engine_process("test", slot);
  EXPECT_FALSE(slot.record);
  EXPECT_THAT(
      capture_->lines(),
      ElementsAre(
          "info krn_engines::process: [test] エンジンへの参照を解放します（最後の利用者ならエンジンも終了します）。"));
  // All three must go: the server, the grandchild it spawned and the keeper above them.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(grandchild); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));

  capture_->clear();
  // A second release on the emptied slot does nothing and logs nothing.
  release_engine_process("test", slot);
  EXPECT_TRUE(capture_->lines().empty());
}

// Two holders share one engine: a forked instance joins the running server, this instance
// releases, the server stays while the fork's hold on the token remains, and killing the fork ends
// it.
TEST_F(Process, ServerStaysWhileAnyHolderLivesAndEndsWhenTheLastIsKilled) {
  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(server_launch(), health(), slot));
  pid_t server = *slot.record->child();

  OtherInstance other = start_other_instance(
      [&] {
        // A forked copy shares this instance's token description: drop it,
        // so that only the other instance's own hold counts.
        slot.record.reset();
        capture_->clear();
        static ProcessSlot other_slot;  // held until the process is killed
        auto result = ensure_engine_running(server_launch(), health(), other_slot);
        // An error goes in front of the logs as its one-line text, so a failed start shows up in
        // the compared string.
        std::string text = result ? "" : result.error().one_line() + "\n";
        return text + joined(capture_->lines());
      },
      /*stay=*/true);
  // The fork finds the server answering and logs only the already-running line.
  EXPECT_EQ(other.result(), "info krn_engines::process: [test] 既に起動しています。\n");

  release_engine_process("test", slot);
  // The other instance's shared hold keeps the keeper from its lock.
  int probe = ::open(engine_token_path(key()).c_str(), O_RDONLY | O_CLOEXEC);
  // An exclusive nonblocking flock fails while any other hold on the token remains, here the
  // fork's, and that is what keeps the keeper waiting.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  EXPECT_TRUE(test::process_alive(server));
  EXPECT_EQ(server_pid(), server);

  ::kill(other.pid, SIGKILL);
  // SIGKILL closes the fork's descriptors and so drops its hold; the keeper can then take the
  // token and end the server.
  other.wait();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }));
}

TEST_F(Process, SecondInstanceWaitsForTheLockAndLaunchesNothing) {
  // This instance takes the startup lock first, so the fork's start has to wait for it.
  LockAttempt first = std::move(*try_startup_lock(key()));
  ASSERT_EQ(first.status, LockAttempt::Status::acquired);

  OtherInstance other = start_other_instance(
      [&] {
        first.fd.reset();  // the forked copy would keep the lock held
        capture_->clear();
        ProcessSlot other_slot;
        // The fork blocks here until the parent releases the lock below.
        auto result = ensure_engine_running(server_launch(), health(), other_slot);
        std::string text = result ? "" : result.error().one_line() + "\n";
        return text + joined(capture_->lines());
      },
      /*stay=*/false);
  // The server appears while the fork is still waiting, so once the fork gets the lock it finds
  // the server answering and launches nothing.
  pid_t server = start_server_by_hand();
  // The fork closed its copy of the descriptor, so this reset drops the last reference to the lock
  // and lets the fork in.
  first.fd.reset();

  EXPECT_EQ(other.result(), "info krn_engines::process: [test] 既に起動しています。\n");
  other.wait();
  // The port is still served by the hand-started process, not by a new launch.
  EXPECT_EQ(server_pid(), server);
  platform::kill_child(server);
}

// Each case makes the startup lock unobtainable and checks that the start carries on without it: a
// held lock with no wait, a held lock waited on until a 1-second deadline, and a path that is a
// directory and cannot be opened at all, which fails at once despite a 60-second timeout.
TEST_F(Process, StartUpLockGivenUp) {
  struct Case {
    const char* what;
    std::chrono::seconds timeout;
    bool lock_is_folder;
  };
  for (const Case& c : {Case{"busy, no wait", 0s, false}, Case{"busy past the deadline", 1s, false},
                        Case{"cannot be opened", 60s, true}}) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    // Clears whatever the previous case left at the lock path, whether a file or a directory.
    std::filesystem::remove_all(startup_lock_path(key()));
    std::optional<OtherInstance> holder;
    if (c.lock_is_folder) {
      std::filesystem::create_directory(startup_lock_path(key()));
    } else {
      holder.emplace(start_other_instance(
          [&] {
            // Held until the process is killed.
            static LockAttempt held = std::move(*try_startup_lock(key()));
            return std::string(held.status == LockAttempt::Status::acquired ? "held" : "not held");
          },
          /*stay=*/true));
      // Waits for the fork to report that it holds the lock before the start is timed.
      ASSERT_EQ(holder->result(), "held");
    }
    // A server already answering lets the start succeed after it gives up on the lock, without
    // launching anything.
    pid_t server = start_server_by_hand();

    ProcessSlot slot;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ensure_engine_running(server_launch(c.timeout), health(), slot));
    auto took = std::chrono::steady_clock::now() - started;
    // The directory fails on open, so the start returns well inside its 60-second timeout; a held
    // lock is waited on for the whole timeout, 0s or 1s here.
    if (c.lock_is_folder)
      EXPECT_LT(took, 10s);
    else
      EXPECT_GE(took, c.timeout);

    std::vector<std::string> expected;
    if (c.lock_is_folder)
      expected.push_back(
          fmt::format("warn krn_engines::lock: 起動ロック {} を開けませんでした: Is a directory (os error 21)",
                      startup_lock_path(key()).string()));
    expected.push_back("warn krn_engines::process: [test] 起動ロックを取得できませんでした。排他せずに続行します。");
    expected.push_back("info krn_engines::process: [test] 既に起動しています。");
    EXPECT_EQ(capture_->lines(), expected);

    // Release, kill the holder so its lock goes, then end the hand-started server, leaving nothing
    // behind for the next case.
    release_engine_process("test", slot);
    if (holder) {
      ::kill(holder->pid, SIGKILL);
      holder->wait();
    }
    platform::kill_child(server);
  }
}

// Nothing of this instance holds the token any more.
bool token_free(const std::string& key) {
  // A fresh open gets its own file description, so an exclusive nonblocking flock on it succeeds
  // only when no other description, in this process or another, holds the token; a token that
  // cannot be opened counts as not free.
  int fd = ::open(engine_token_path(key).c_str(), O_RDONLY | O_CLOEXEC);
  bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

TEST_F(Process, ServerAlreadyAnsweringGetsNoKeeper) {
  pid_t server = start_server_by_hand();
  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(server_launch(), health(), slot));
  ASSERT_TRUE(slot.record);
  // No child, because the first check already passed and nothing was launched; checks_ confirms a
  // single check.
  EXPECT_FALSE(slot.record->child());
  EXPECT_TRUE(slot.record->assigned());
  EXPECT_EQ(checks_, 1);
  // The instance still takes a hold on the token for a server it did not launch.
  EXPECT_FALSE(token_free(key()));

  capture_->clear();
  release_engine_process("test", slot);
  EXPECT_THAT(
      capture_->lines(),
      ElementsAre(
          "info krn_engines::process: [test] エンジンへの参照を解放します（最後の利用者ならエンジンも終了します）。"));
  // Release gives up the hold but leaves the hand-started server running, as its unchanged pid
  // shows.
  EXPECT_TRUE(token_free(key()));
  EXPECT_EQ(server_pid(), server);
  platform::kill_child(server);
}

TEST_F(Process, FailuresBeforeTheReadinessWaitLeaveNoRecord) {
  std::filesystem::create_directory(dir_ / "a_folder");
  struct Case {
    std::optional<std::string> exe;
    std::string message;
    bool no_keeper = false;  // the keeper cannot be set up either
  };
  // Each failure comes before the readiness wait: no executable configured, a path or bare name
  // that cannot be found, and a directory that exec refuses with EACCES (13); the last two cases
  // repeat with the keeper's token removed.
  const Case cases[] = {
      {std::nullopt, "test: サーバーに接続できず、exe_path も未設定のため起動できません"},
      {"/nonexistent/run", "test: 実行ファイルが見つかりません: /nonexistent/run"},
      {"krn-no-such-program", "test: 実行ファイルが見つかりません: krn-no-such-program"},
      {(dir_ / "a_folder").string(), "test: プロセスの起動に失敗しました: Permission denied (os error 13)"},
      // Without a keeper the start error still comes alone: no process, no warning.
      {"/nonexistent/run", "test: 実行ファイルが見つかりません: /nonexistent/run", true},
      {(dir_ / "a_folder").string(), "test: プロセスの起動に失敗しました: Permission denied (os error 13)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + (c.no_keeper ? " (no keeper)" : ""));
    capture_->clear();
    EngineLaunch launch{"test", url(), c.exe, {}, 20s};
    ProcessSlot slot;
    // Removing the token after this instance opened it leaves the keeper nothing to open.
    HealthCheck check = [&](std::stop_token, std::chrono::milliseconds) {
      if (c.no_keeper) std::filesystem::remove(engine_token_path(key()));
      return test::http_get(port_).has_value();
    };
    auto result = ensure_engine_running(launch, check, slot);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.message);
    // A failed start leaves the slot empty whatever stage it reached.
    EXPECT_FALSE(slot.record);
    // With the token file removed, token_free cannot open it and would report false, so it is
    // checked only when the file still exists.
    if (!c.no_keeper) {
      EXPECT_TRUE(token_free(key()));
    }
    // With no executable there is no launch line to compare.
    if (c.exe) {
      // Without arguments the launch line ends in one space.
      EXPECT_THAT(
          capture_->lines(),
          ElementsAre("info krn_engines::process: [test] 起動を確認できません。プロセスを起動します: " + *c.exe + " "));
    }
  }
}

TEST_F(Process, TokenThatCannotBeOpenedFailsTheStart) {
  // A name too long for a file name: neither the lock nor the token opens.
  const std::string name(300, 'n');
  // 300 bytes passes the usual 255-byte limit on a file name, giving ENAMETOOLONG (36); the lock
  // failure is only a warning, but the token failure ends the start before any health check, so
  // checks_ stays 0.
  EngineLaunch launch{name, url(), KRN_PROCESS_SERVER, {}, 20s};
  ProcessSlot slot;
  auto result = ensure_engine_running(launch, health(), slot);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), name + ": Job Object の作成に失敗しました: File name too long (os error 36)");
  EXPECT_FALSE(slot.record);
  EXPECT_EQ(checks_, 0);
  EXPECT_THAT(capture_->lines(), ElementsAre(HasSubstr("warn krn_engines::lock: 起動ロック "),
                                             "warn krn_engines::process: [" + name +
                                                 "] 起動ロックを取得できませんでした。排他せずに続行します。"));
}

TEST_F(Process, FolderOpenToOtherUsersFailsTheStart) {
  const auto folder = dir_ / "kestrune";
  std::filesystem::create_directory(folder);
  // perms::all is mode 0777, a folder others can write to, which both the lock and the token
  // refuse; no lock file is created.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  // The server answers, yet the start still fails because the token is refused.
  pid_t server = start_server_by_hand();
  ProcessSlot slot;
  auto result = ensure_engine_running(server_launch(), health(), slot);
  ASSERT_FALSE(result);
  const std::string cause = fmt::format("フォルダ {} には他のユーザーも書き込めます", folder.string());
  EXPECT_EQ(result.error().one_line(), "test: Job Object の作成に失敗しました: " + cause);
  EXPECT_THAT(
      capture_->lines(),
      ElementsAre(fmt::format("warn krn_engines::lock: 起動ロック {} を開けませんでした: {}",
                              startup_lock_path(key()).string(), cause),
                  "warn krn_engines::process: [test] 起動ロックを取得できませんでした。排他せずに続行します。"));
  EXPECT_FALSE(std::filesystem::exists(startup_lock_path(key())));
  platform::kill_child(server);
}

TEST_F(Process, ZeroTimeoutGivesOneCheckAndKeepsTheRecord) {
  // sleep never serves the port, so the readiness wait can only time out.
  EngineLaunch launch{"test", url(), "sleep", {"30"}, 0s};
  ProcessSlot slot;
  auto started = std::chrono::steady_clock::now();
  auto result = ensure_engine_running(launch, health(), slot);
  ASSERT_FALSE(result);
  // A zero timeout still waits at least one second, and the error names 1 second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(result.error().one_line(), "test: 起動待機が 1 秒でタイムアウトしました");
  EXPECT_EQ(checks_, 2);  // the first look, then one readiness check

  // The timed-out start keeps its record so the launched process can still be released.
  ASSERT_TRUE(slot.record);
  ASSERT_TRUE(slot.record->child());
  pid_t silent = *slot.record->child();
  EXPECT_TRUE(test::process_alive(silent));
  release_engine_process("test", slot);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(silent); }));
}

TEST_F(Process, WithoutAKeeperReleaseEndsTheServerItself) {
  // Removing the token after this instance opened it leaves the keeper
  // nothing to open, which is how a keeper fails to be set up.
  HealthCheck check = [&](std::stop_token, std::chrono::milliseconds) {
    // checks_++ == 0 holds only on the first call, the look before launching, so the token is gone
    // before the keeper tries to open it.
    if (checks_++ == 0) std::filesystem::remove(engine_token_path(key()));
    return test::http_get(port_).has_value();
  };
  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(server_launch(), check, slot));
  ASSERT_TRUE(slot.record && slot.record->child());
  // With no keeper taking the process, assigned() is false and the server stays a direct child of
  // this test.
  EXPECT_FALSE(slot.record->assigned());
  pid_t server = *slot.record->child();
  EXPECT_EQ(test::parent_of(server), ::getpid());
  EXPECT_THAT(capture_->lines(), Contains("warn krn_engines::process: [test] プロセスを Job Object "
                                          "に割り当てられませんでした(孫プロセスは終了対象外になる可能性があります): "
                                          "No such file or directory (os error 2)"));

  capture_->clear();
  release_engine_process("test", slot);
  EXPECT_THAT(
      capture_->lines(),
      ElementsAre(
          "info krn_engines::process: [test] エンジンへの参照を解放します（最後の利用者ならエンジンも終了します）。",
          "warn krn_engines::process: [test] Job Object 未割当のため、起動したプロセスを直接終了します。"));
  // A missing /proc entry shows the child was both killed and reaped, since a zombie keeps its
  // entry.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(server)));
}

TEST_F(Process, StopRequestEndsTheReadinessWait) {
  EngineLaunch launch{"test", url(), "sleep", {"30"}, 30s};
  ProcessSlot slot;
  std::stop_source stop;
  // Stop once the server is launched, while the readiness wait runs.
  std::jthread stopper([&] {
    // Reads the record under slot.mutex because the start fills it in while this thread polls.
    test::eventually([&] {
      std::lock_guard lock(slot.mutex);
      return slot.record != nullptr;
    });
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // The start returns an error once it sees the stop, long before the 30-second wait would end.
  auto result = ensure_engine_running(launch, health(), slot, stop.get_token());
  ASSERT_FALSE(result);
  // A loaded machine may let a second check in before the stop lands; a full
  // wait would make thirty.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_LT(checks_, 10);
  // The record outlives the stop so release can still end the sleep process.
  ASSERT_TRUE(slot.record);
  pid_t silent = *slot.record->child();
  release_engine_process("test", slot);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(silent); }));
}

TEST_F(Process, StartWaitsWhileAKeeperEndsThePreviousServer) {
  EngineLaunch launch = server_launch();
  launch.args.push_back("--ignore-term");  // keeps the keeper busy for its whole grace
  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(launch, health(), slot));
  pid_t old_server = *slot.record->child();
  // Release returns while the keeper is still busy ending the old server.
  release_engine_process("test", slot);

  // The keeper holds the token exclusively until the old server is gone.
  ASSERT_TRUE(test::eventually([&] {
    int fd = ::open(engine_token_path(key()).c_str(), O_RDONLY | O_CLOEXEC);
    // A shared nonblocking flock fails with EWOULDBLOCK only while some description holds the
    // token exclusively; if the open fails, flock reports EBADF instead and the poll goes on.
    bool refused = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return refused;
  }));
  // The old server is still answering at this point.
  EXPECT_EQ(server_pid(), old_server);

  capture_->clear();
  // The new start waits out the keeper's exclusive hold, by which time the old server is gone, and
  // then launches a fresh one.
  ASSERT_TRUE(ensure_engine_running(server_launch(), health(), slot));
  EXPECT_FALSE(test::process_alive(old_server));
  pid_t new_server = *slot.record->child();
  EXPECT_NE(new_server, old_server);
  EXPECT_EQ(server_pid(), new_server);
  EXPECT_THAT(capture_->lines(), Contains(HasSubstr("プロセスを起動します")));
  release_engine_process("test", slot);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(new_server); }));
}

// A keeper signalled while this instance looks at the server puts a file
// held exclusively at the token's name and ends its server: the start lets
// go of the old file, waits for that keeper to be gone and launches under a
// keeper of its own.
TEST_F(Process, StartBeginsAgainWhenASignalledKeeperMovesTheToken) {
  const auto token = engine_token_path(key());
  std::atomic<int> old_file{-1};
  std::atomic<int> ending{-1};
  // The first call acts as the ending keeper and returns false; later calls ask the real port.
  HealthCheck check = [&](std::stop_token, std::chrono::milliseconds) {
    if (checks_++ == 0) {
      // What the ending keeper does, the instance's hold on the old file taken.
      old_file = ::open(token.c_str(), O_RDONLY | O_CLOEXEC);
      const auto temp = token.string() + ".ending";
      // O_EXCL fails if a leftover temporary exists; locking before the rename means the new token
      // is already held exclusively when it appears under the token's name.
      ending = ::open(temp.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_EQ(::flock(ending, LOCK_EX | LOCK_NB), 0);
      EXPECT_EQ(::rename(temp.c_str(), token.c_str()), 0);
      return false;
    }
    return test::http_get(port_).has_value();
  };
  // The keeper ends once the instance has let go of the old file.
  std::atomic<bool> let_go_first{false};
  // Polls until an exclusive flock on the old file succeeds, which happens only once the instance
  // has closed its own hold on it, then closes the new file to end the exclusive hold the start
  // waits on; if the test leaves early, the jthread's destructor requests stop and the poll ends.
  std::jthread keeper_end([&](std::stop_token stop) {
    bool let_go = test::eventually(
        [&] { return stop.stop_requested() || (old_file >= 0 && ::flock(old_file, LOCK_EX | LOCK_NB) == 0); });
    // True only when the old file was let go before any second health check ran.
    let_go_first = let_go && checks_ == 1;
    ::close(ending);
  });

  ProcessSlot slot;
  ASSERT_TRUE(ensure_engine_running(server_launch(), check, slot));
  keeper_end.join();
  ::close(old_file);
  EXPECT_TRUE(let_go_first);
  ASSERT_TRUE(slot.record && slot.record->child());
  EXPECT_TRUE(slot.record->assigned());
  pid_t server = *slot.record->child();
  // The relaunched server has a keeper of its own, so it is not a direct child of this test.
  EXPECT_NE(test::parent_of(server), ::getpid());
  const std::string launched = "info krn_engines::process: [test] 起動を確認できません。プロセスを起動します: " +
                               std::string(KRN_PROCESS_SERVER) + " --port " + std::to_string(port_);
  // The launch line is logged on both passes, with the notice about the ending engine between
  // them.
  EXPECT_THAT(capture_->lines(),
              ElementsAre(launched,
                          "info krn_engines::process: [test] "
                          "エンジンが終了処理中のため、終了を待ってから起動し直します。",
                          launched, "info krn_engines::process: [test] エンジンの起動を確認しました。"));

  release_engine_process("test", slot);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }));
}

}  // namespace
}  // namespace krn::engines
