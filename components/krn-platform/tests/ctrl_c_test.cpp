#include "krn/platform/ctrl_c.hpp"

#include <chrono>
#include <functional>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krn::platform {
namespace {

bool poll_until(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(CtrlCWatch, SigintBecomesAStopRequestOnlyWhileWatching) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      CtrlCWatch watch;
      ::kill(::getpid(), SIGINT);
      if (!poll_until([&] { return watch.fired(); })) ::_exit(3);
    }
    // The default effect is back: this ends the process by the signal.
    ::kill(::getpid(), SIGINT);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(CtrlCWatch, QuietWatchNeverFires) {
  CtrlCWatch watch;
  EXPECT_FALSE(watch.fired());
  EXPECT_FALSE(watch.token().stop_requested());
}

}  // namespace
}  // namespace krn::platform
