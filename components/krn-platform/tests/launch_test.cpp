#include "krn/platform/launch.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krn/platform/lifetime_token.hpp"
#include "process_probe.hpp"

namespace krn::platform {
namespace {

using namespace std::chrono_literals;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("krn_launch_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Launch, KeeperEndsTheWholeGroupOnceTheTokenIsFree) {
  auto token_path = dir_ / "engine.token";
  auto token = open_lifetime_token(token_path);
  ASSERT_TRUE(token);
  ASSERT_EQ(try_hold_token(token->get()), 0);

  int port = test::free_port();
  auto child_file = dir_ / "child.pid";
  // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
  LaunchPlan plan{KRN_PROCESS_SERVER,
                  {"--port", std::to_string(port), "--child-pid-file", child_file.string(), "--ignore-term"}};
  auto server = launch_kept(plan, token_path, 200ms);
  ASSERT_TRUE(server) << server.error().error;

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

  token->reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(keeper); }));
}

TEST_F(Launch, ReportsWhatWentWrong) {
  auto token_path = dir_ / "engine.token";
  auto token = open_lifetime_token(token_path);
  ASSERT_TRUE(token);

  auto missing = launch_kept({"/nonexistent/run", {}}, token_path, 200ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, LaunchError::Stage::start);
  EXPECT_EQ(missing.error().error, ENOENT);

  auto bare = launch_kept({"krn-no-such-program", {}}, token_path, 200ms);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().error, ENOENT);

  auto folder = launch_kept({dir_.string(), {}}, token_path, 200ms);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().stage, LaunchError::Stage::start);
  EXPECT_EQ(folder.error().error, EACCES);

  auto no_token = launch_kept({KRN_PROCESS_SERVER, {}}, dir_ / "missing.token", 200ms);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().stage, LaunchError::Stage::keeper);

  auto direct = launch_direct({"/nonexistent/run", {}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), ENOENT);
}

TEST_F(Launch, DirectChildIsKilledAndReaped) {
  int port = test::free_port();
  auto server = launch_direct({KRN_PROCESS_SERVER, {"--port", std::to_string(port)}});
  ASSERT_TRUE(server);
  EXPECT_EQ(test::parent_of(*server), ::getpid());
  ASSERT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));
  kill_direct(*server);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*server)));
}

TEST_F(Launch, InstanceWithoutStandardStreamsStillLetsTheServerEnd) {
  auto token_path = dir_ / "engine.token";
  int port = test::free_port();
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  pid_t instance = ::fork();
  if (instance == 0) {
    // The token hold would otherwise land on 0 and live on as the keeper's
    // and the server's standard input.
    ::close(0);
    ::close(1);
    ::close(2);
    auto token = open_lifetime_token(token_path);
    pid_t server = -1;
    if (token && try_hold_token(token->get()) == 0) {
      auto launched = launch_kept({KRN_PROCESS_SERVER, {"--port", std::to_string(port)}}, token_path, 200ms);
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
  EXPECT_TRUE(test::eventually([&] { return test::http_get(port).has_value(); }));

  ::kill(instance, SIGKILL);
  int status;
  ::waitpid(instance, &status, 0);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }));
}

}  // namespace
}  // namespace krn::platform
