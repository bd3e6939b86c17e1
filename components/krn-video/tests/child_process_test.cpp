/*
 * Checks that a program started through run_tool does not inherit the test thread's signal state.
 * The fixture ignores SIGPIPE and blocks SIGUSR1 before each test and restores both afterwards.
 * The test then reads the child's own ignored and blocked masks from /proc.
 */
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <sstream>

#include "media_fixture.hpp"

namespace krn::video {
namespace {

// A signal set field of /proc/self/status ("SigIgn:\t0000000000001000").
std::uint64_t status_mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // A field looks like "SigIgn:\t<hex>"; stoull skips the tab and parses the rest in base 16.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in:\n" << status;
  // All bits set makes the caller's zero checks fail as well.
  return ~std::uint64_t{0};
}

// The calling thread ignores SIGPIPE and blocks SIGUSR1 until the end.
class SignalState : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_action_), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask_), 0);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(SIGPIPE, &saved_action_, nullptr);
  }

  struct sigaction saved_action_ = {};
  sigset_t saved_mask_;
};

TEST_F(SignalState, ChildStartsWithDefaultSigpipeAndNothingBlocked) {
  auto status = testing::run_tool({"/bin/cat", "/proc/self/status"});
  ASSERT_TRUE(status);
  // Signal n is bit n-1 of these masks.
  const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(status_mask(*status, "SigIgn") & sigpipe, 0u) << *status;
  EXPECT_EQ(status_mask(*status, "SigBlk"), 0u) << *status;
}

}  // namespace
}  // namespace krn::video
