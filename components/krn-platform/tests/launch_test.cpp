#include "krn/platform/launch.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "foreign_program.hpp"
#include "forked_child.hpp"
#include "leftover_children.hpp"
#include "krn/platform/lifetime_token.hpp"
#include "krn/platform/paths.hpp"
#include "path_setting.hpp"
#include "process_probe.hpp"

namespace krn::platform {
namespace {

using namespace std::chrono_literals;

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A signal mask line of /proc/<pid>/status ("SigIgn", "SigBlk").
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return ~0ULL;
}

// What a signalled keeper has to end: a server whose children, two of them
// ignoring SIGTERM, all share its hold on `lock`.
struct TreeServer {
  std::filesystem::path lock;
  pid_t server = -1;
  pid_t keeper = -1;
};

class Launch : public ::testing::Test {
 protected:
  void SetUp() override { open_folder(); }

  // Opens the private folder of the tokens at its path, making it when absent.
  void open_folder() {
    auto opened = open_private_folder(folder_path_);
    ASSERT_TRUE(opened);
    folder_ = std::move(*opened);
  }

  // This process's hold on the token "engine.token" in the folder.
  OwnedFd hold_token() {
    auto held = hold_lifetime_token(folder_.get(), kToken);
    EXPECT_TRUE(held) << held.error().code;
    return held ? std::move(*held) : OwnedFd();
  }
  TokenHold hold_of(const OwnedFd& held, const char* name = kToken) const {
    return {folder_.get(), name, held.get(), folder_path_.c_str()};
  }

  // The test server listens on an ephemeral port and writes it to `name`.
  std::string port_file(const std::string& name = "server.port") const { return (dir_ / name).string(); }
  // The port the server wrote to `name`; 0 if it wrote none in time.
  int reported_port(const std::string& name = "server.port") const {
    std::optional<long> port;
    test::eventually([&] { return (port = test::read_number_file(port_file(name))).has_value(); });
    return port ? static_cast<int>(*port) : 0;
  }

  // A server with three children, two of which ignore SIGTERM, launched
  // under `token`; its keeper is -1 when it does not come up.
  TreeServer launch_tree(const std::string& name, const OwnedFd& token, std::chrono::milliseconds grace) const {
    TreeServer tree{dir_ / (name + ".lock")};
    auto server = launch_kept({KRN_PROCESS_SERVER,
                               {"--port-file", port_file(name + ".port"), "--holder-lock", tree.lock.string(),
                                "--stubborn-children", "2", "--child-pid-file", (dir_ / (name + ".child")).string()}},
                              hold_of(token), grace);
    EXPECT_TRUE(server);
    if (!server) return tree;
    const int port = reported_port(name + ".port");
    EXPECT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
    EXPECT_FALSE(test::holders_gone(tree.lock.c_str()));
    tree.server = *server;
    tree.keeper = test::parent_of(*server);
    return tree;
  }

  static constexpr const char* kToken = "engine.token";
  const test::TempDir temp_{"krn_launch"};
  const std::filesystem::path dir_ = temp_.path();
  const std::filesystem::path folder_path_ = dir_ / "kestrune";
  OwnedFd folder_;
};

TEST_F(Launch, KeeperEndsTheWholeGroupOnceTheTokenIsFree) {
  OwnedFd token = hold_token();
  ASSERT_TRUE(token);

  auto child_file = dir_ / "child.pid";
  // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
  LaunchPlan plan{KRN_PROCESS_SERVER,
                  {"--port-file", port_file(), "--child-pid-file", child_file.string(), "--ignore-term"}};
  auto server = launch_kept(plan, hold_of(token), 200ms);
  ASSERT_TRUE(server) << server.error().error;
  const int port = reported_port();

  std::optional<std::string> answer;
  ASSERT_TRUE(test::eventually([&] { return (answer = test::http_get(port)).has_value(); }));
  EXPECT_EQ(*answer, std::to_string(*server));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(child_file); }));
  pid_t child = 0;
  std::ifstream(child_file) >> child;
  ASSERT_GT(child, 0);

  pid_t keeper = test::parent_of(*server);
  EXPECT_NE(keeper, ::getpid());
  EXPECT_TRUE(test::process_alive(keeper));
  EXPECT_EQ(::getpgid(*server), *server);

  token.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));
}

// A busy server hands the keeper many children at once when it ends: the
// exited ones it never reaped, and the living ones the group signal does not
// end, some of which leave children of their own as they go.
TEST_F(Launch, KeeperEndsEveryDescendantOfABusyServer) {
  struct Case {
    int exited, stubborn, workers;
  };
  for (Case c : {Case{60, 20, 0}, Case{120, 20, 0}, Case{180, 20, 0}, Case{0, 0, 40}, Case{120, 20, 40}}) {
    const std::string name = fmt::format("{}-{}-{}", c.exited, c.stubborn, c.workers);
    SCOPED_TRACE(name);
    const auto lock = dir_ / (name + ".lock");
    OwnedFd token = hold_token();
    auto server = launch_kept({KRN_PROCESS_SERVER,
                               {"--port-file", port_file(name + ".port"), "--holder-lock", lock.string(),
                                "--exited-children", std::to_string(c.exited), "--stubborn-children",
                                std::to_string(c.stubborn), "--workers", std::to_string(c.workers)}},
                              hold_of(token), 300ms);
    ASSERT_TRUE(server);
    const int port = reported_port(name + ".port");
    ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
    const pid_t keeper = test::parent_of(*server);
    ASSERT_FALSE(test::holders_gone(lock.c_str()));

    token.reset();
    EXPECT_TRUE(test::eventually([&] { return test::holders_gone(lock.c_str()); }, 20s));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));
  }
}

// `kill PID` or `pkill kestrune` reaches the keeper, which looks like a run:
// the whole tree goes as after the last run, though the token is still held.
TEST_F(Launch, SignalledKeeperEndsTheWholeTree) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sigabbrev_np(signal);
    SCOPED_TRACE(name);
    OwnedFd token = hold_token();
    const TreeServer tree = launch_tree(name, token, 300ms);
    ASSERT_GT(tree.keeper, 0);

    ASSERT_EQ(::kill(tree.keeper, signal), 0);
    EXPECT_TRUE(test::eventually([&] { return test::holders_gone(tree.lock.c_str()); }, 20s));
    EXPECT_FALSE(test::process_alive(tree.server));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(tree.keeper); }));
  }
}

// The grace runs (the stubborn children ignore SIGTERM) while more signals
// come: the SIGKILL still follows, and the keeper stays until all are gone.
// Meanwhile a new instance finds the token busy, as at the usual end.
TEST_F(Launch, SecondSignalDuringTheEndingChangesNothing) {
  OwnedFd token = hold_token();
  const TreeServer tree = launch_tree("twice", token, 4000ms);
  ASSERT_GT(tree.keeper, 0);

  ASSERT_EQ(::kill(tree.keeper, SIGTERM), 0);
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(tree.server); }));
  ASSERT_FALSE(test::holders_gone(tree.lock.c_str()));
  auto refused = hold_lifetime_token(folder_.get(), kToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EWOULDBLOCK);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(::kill(tree.keeper, signal), 0);

  EXPECT_TRUE(test::eventually([&] { return test::holders_gone(tree.lock.c_str()); }, 20s));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(tree.keeper); }));
  EXPECT_TRUE(hold_lifetime_token(folder_.get(), kToken));
}

TEST_F(Launch, ReportsWhatWentWrong) {
  OwnedFd token = hold_token();
  ASSERT_TRUE(token);

  auto missing = launch_kept({"/nonexistent/run", {}}, hold_of(token), 200ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, LaunchError::Stage::start);
  EXPECT_EQ(missing.error().error, ENOENT);

  auto bare = launch_kept({"krn-no-such-program", {}}, hold_of(token), 200ms);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().error, ENOENT);

  auto folder = launch_kept({dir_.string(), {}}, hold_of(token), 200ms);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().stage, LaunchError::Stage::start);
  EXPECT_EQ(folder.error().error, EACCES);

  auto no_token = launch_kept({KRN_PROCESS_SERVER, {}}, hold_of(token, "missing.token"), 200ms);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().stage, LaunchError::Stage::keeper);
  EXPECT_EQ(no_token.error().error, ENOENT);

  // The name leads elsewhere than the file this instance holds.
  std::filesystem::copy_file(folder_path_ / kToken, folder_path_ / "other.token");
  auto other = launch_kept({KRN_PROCESS_SERVER, {}}, hold_of(token, "other.token"), 200ms);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().stage, LaunchError::Stage::moved);
  EXPECT_EQ(other.error().error, ESTALE);

  auto direct = launch_direct({"/nonexistent/run", {}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code, ENOENT);
}

// The test server behind a wrapper named krn-server without "#!" in `folder`.
void write_server_wrapper(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "krn-server") << "exec '" KRN_PROCESS_SERVER "' \"$@\"\n";
  std::filesystem::permissions(folder / "krn-server", std::filesystem::perms::owner_all);
}

// A binary that the system cannot run fails at once with its error, also
// ahead of a runnable program of that name on PATH.
TEST_F(Launch, ProgramForAnotherProcessorFailsToStart) {
  test::write_foreign_program(dir_ / "foreign" / "krn-server");
  if (auto handler = test::binfmt_handler_for(dir_ / "foreign" / "krn-server"))
    GTEST_SKIP() << "binfmt_misc handler " << *handler << " runs programs built for other processors";
  write_server_wrapper(dir_ / "bin");
  test::PathSetting path((dir_ / "foreign").string() + ":" + (dir_ / "bin").string());
  OwnedFd token = hold_token();
  for (const std::string& name : {(dir_ / "foreign" / "krn-server").string(), std::string("krn-server")}) {
    SCOPED_TRACE(name);
    auto kept = launch_kept({name, {"--port-file", port_file()}}, hold_of(token), 200ms);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().stage, LaunchError::Stage::start);
    EXPECT_EQ(kept.error().error, ENOEXEC);
    auto direct = launch_direct({name, {"--port-file", port_file()}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), (OsError{ENOEXEC, "execve"}));
  }
}

TEST_F(Launch, WrapperWithoutInterpreterLineRunsThroughTheShell) {
  write_server_wrapper(dir_ / "bin");
  test::PathSetting path((dir_ / "bin").string());
  OwnedFd token = hold_token();
  auto kept = launch_kept({"krn-server", {"--port-file", port_file("kept.port")}}, hold_of(token), 200ms);
  auto direct = launch_direct({"krn-server", {"--port-file", port_file("direct.port")}});
  ASSERT_TRUE(kept);
  ASSERT_TRUE(direct);
  const int kept_port = reported_port("kept.port");
  const int direct_port = reported_port("direct.port");
  EXPECT_TRUE(test::eventually([&] { return test::http_get(kept_port) == std::to_string(*kept); }));
  EXPECT_TRUE(test::eventually([&] { return test::http_get(direct_port) == std::to_string(*direct); }));
  kill_child(*direct);
  token.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*kept); }));
}

TEST_F(Launch, DirectChildIsKilledAndReaped) {
  auto server = launch_direct({KRN_PROCESS_SERVER, {"--port-file", port_file()}});
  ASSERT_TRUE(server);
  const int port = reported_port();
  EXPECT_EQ(test::parent_of(*server), ::getpid());
  ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
  kill_child(*server);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*server)));
}

TEST_F(Launch, InstanceWithoutStandardStreamsStillLetsTheServerEnd) {
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  pid_t instance = ::fork();
  if (instance == 0) {
    // The token hold would otherwise land on 0 and live on as the keeper's
    // and the server's standard input.
    ::close(0);
    ::close(1);
    ::close(2);
    auto token = hold_lifetime_token(folder_.get(), kToken);
    pid_t server = -1;
    if (token) {
      auto launched = launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file()}}, hold_of(*token), 200ms);
      if (launched) server = *launched;
    }
    if (::write(result[1], &server, sizeof server) != sizeof server) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(result[1]);
  pid_t server = -1;
  ASSERT_EQ(::read(result[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(result[0]);
  ASSERT_GT(server, 0);
  const int port = reported_port();
  EXPECT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));

  ::kill(instance, SIGKILL);
  int status;
  ::waitpid(instance, &status, 0);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }));
}

TEST_F(Launch, ServersStartWithDefaultSignals) {
  // What the program itself does: SIGPIPE ignored; and a blocked signal.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, &old_mask);

  OwnedFd token = hold_token();
  auto kept = launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file("kept.port")}}, hold_of(token), 200ms);
  auto direct = launch_direct({KRN_PROCESS_SERVER, {"--port-file", port_file("direct.port")}});
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(direct);
  const int kept_port = reported_port("kept.port");
  const int direct_port = reported_port("direct.port");
  ASSERT_TRUE(test::eventually([&] { return test::http_get(kept_port) && test::http_get(direct_port); }));

  for (pid_t server : {*kept, *direct}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(signal_mask(server, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(signal_mask(server, "SigBlk"), 0u);
  }
  EXPECT_EQ(signal_mask(test::parent_of(*kept), "SigBlk"), 0u);  // the keeper
  kill_child(*direct);
  token.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*kept); }));
}

TEST_F(Launch, KeeperEndsADaemonTheServerLeftInASessionOfItsOwn) {
  OwnedFd token = hold_token();
  auto daemon_file = dir_ / "daemon.pid";
  auto server =
      launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file(), "--daemon-pid-file", daemon_file.string()}},
                  hold_of(token), 200ms);
  ASSERT_TRUE(server);
  const int port = reported_port();
  ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
  const pid_t daemon = read_pid(daemon_file);
  ASSERT_GT(daemon, 0);
  EXPECT_NE(::getsid(daemon), ::getsid(*server));
  EXPECT_EQ(test::parent_of(daemon), test::parent_of(*server));  // handed to the keeper

  token.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(daemon); }));
  if (test::process_alive(daemon)) ::kill(daemon, SIGKILL);
}

// A cleaner removes the token or its whole folder, or the token is replaced,
// while the server runs; a second instance then holds the file now at the name.
TEST_F(Launch, ServerLivesWhileAnyInstanceHoldsTheFileNowAtTheTokenName) {
  const auto token_path = folder_path_ / kToken;
  enum class Change { token_removed, token_replaced, folder_removed };
  for (Change change : {Change::token_removed, Change::token_replaced, Change::folder_removed}) {
    const std::string name = std::to_string(static_cast<int>(change)) + ".port";
    SCOPED_TRACE(name);
    open_folder();
    OwnedFd token = hold_token();
    auto server = launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file(name)}}, hold_of(token), 200ms);
    ASSERT_TRUE(server);
    const int port = reported_port(name);
    ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
    const pid_t keeper = test::parent_of(*server);

    switch (change) {
      case Change::token_removed:
        std::filesystem::remove(token_path);
        break;
      case Change::token_replaced:
        std::ofstream(folder_path_ / "new.token") << "";
        std::filesystem::rename(folder_path_ / "new.token", token_path);
        break;
      case Change::folder_removed:
        std::filesystem::remove_all(folder_path_);
        // The keeper makes them again, for instances that come later.
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(token_path); }));
        EXPECT_EQ(std::filesystem::status(folder_path_).permissions(), std::filesystem::perms::owner_all);
        break;
    }
    test::ForkedChild second([&] {
      token.reset();  // the first instance's hold is not this one's to keep
      auto folder = open_private_folder(folder_path_);
      if (!folder) return "no folder";
      static auto held = hold_lifetime_token(folder->get(), kToken);  // kept until killed
      return held ? "held" : "refused";
    });
    ASSERT_EQ(second.result(), "held");

    // The keeper lets go of the first file and watches the one at the name.
    token.reset();
    EXPECT_TRUE(test::eventually([&] {
      auto files = test::open_files(keeper);
      auto has = [&](const std::string& file) { return std::find(files.begin(), files.end(), file) != files.end(); };
      return has(token_path.string()) && !has(token_path.string() + " (deleted)");
    }));
    EXPECT_TRUE(test::process_alive(*server));
    EXPECT_EQ(test::http_get(port), std::to_string(*server));

    second.kill();
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));
  }
}

// Nothing else would ever end a server whose keeper is gone.
TEST_F(Launch, ServerDiesWithItsKeeper) {
  OwnedFd token = hold_token();
  auto server = launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file()}}, hold_of(token), 200ms);
  ASSERT_TRUE(server);
  const int port = reported_port();
  ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
  const pid_t keeper = test::parent_of(*server);
  ASSERT_NE(keeper, ::getpid());

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
  if (test::process_alive(*server)) ::kill(*server, SIGKILL);
}

// What the instance's caller pipes in is meant for the commands after it.
TEST_F(Launch, KeeperAndServersReadNothingOfTheInstancesInput) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::dup2(input[0], 0);
  OwnedFd token = hold_token();
  auto kept = launch_kept({KRN_PROCESS_SERVER, {"--port-file", port_file("kept.port")}}, hold_of(token), 200ms);
  auto direct = launch_direct({KRN_PROCESS_SERVER, {"--port-file", port_file("direct.port")}});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(input[0]);
  ::close(input[1]);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(direct);
  ASSERT_NE(reported_port("kept.port"), 0);
  ASSERT_NE(reported_port("direct.port"), 0);

  auto input_of = [](pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec).string();
  };
  EXPECT_EQ(input_of(test::parent_of(*kept)), "/dev/null");  // the keeper
  EXPECT_EQ(input_of(*kept), "/dev/null");
  EXPECT_EQ(input_of(*direct), "/dev/null");
  kill_child(*direct);
  token.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*kept); }));
}

// The keeper signals the server's group by its id, the server's pid: the
// server stays unreaped, and the id in use, until its leftovers are gone, so
// that the signal cannot reach a group that took the id over.
TEST_F(Launch, ServerStaysUnreapedUntilItsLeftoversAreGone) {
  OwnedFd token = hold_token();
  auto daemon_file = dir_ / "daemon.pid";
  // The daemon outlives SIGTERM; the server does not.
  auto server =
      launch_kept({KRN_PROCESS_SERVER,
                   {"--port-file", port_file(), "--daemon-pid-file", daemon_file.string(), "--daemon-ignore-term"}},
                  hold_of(token), 1000ms);
  ASSERT_TRUE(server);
  const int port = reported_port();
  ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
  const pid_t daemon = read_pid(daemon_file);
  ASSERT_GT(daemon, 0);
  const pid_t keeper = test::parent_of(*server);

  token.reset();
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
  bool held = true;
  EXPECT_TRUE(test::eventually([&] {
    const pid_t parent = test::parent_of(*server);  // read first: the daemon lived at least until then
    const bool lingers = test::process_alive(daemon);
    if (lingers && parent != keeper) held = false;
    return !lingers;
  }));
  EXPECT_TRUE(held);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));
  if (test::process_alive(daemon)) ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace krn::platform
