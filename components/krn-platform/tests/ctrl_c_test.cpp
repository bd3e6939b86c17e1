#include "krn/platform/ctrl_c.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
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

struct ChildEnd {
  int status = -1;      // as waitpid reports it
  bool passed = false;  // the child called `pass`
};

// Runs `body` in a child process; `pass` tells the parent that the child got
// past the watch, whatever ends it afterwards.
ChildEnd in_child(const std::function<int(const std::function<void()>& pass)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(body([&] { (void)!::write(fds[1], "p", 1); }));
  }
  ::close(fds[1]);
  ChildEnd end;
  char byte;
  end.passed = ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  if (child < 0 || ::waitpid(child, &end.status, 0) != child) end.status = -1;
  return end;
}

void set_disposition(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
}

TEST(CtrlCWatch, EachSignalBecomesAStopRequestOnlyWhileWatching) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    // Another watched signal that comes later does not replace the first.
    const int later = number == SIGINT ? SIGTERM : SIGINT;
    ChildEnd end = in_child([&](const auto& pass) {
      for (int watched : {SIGINT, SIGTERM, SIGHUP}) set_disposition(watched, SIG_DFL);
      {
        CtrlCWatch watch;
        if (watch.signal() != 0) return 2;
        std::raise(number);
        if (!poll_until([&] { return watch.fired(); })) return 3;
        if (watch.signal() != number) return 4;
        std::raise(later);
        if (watch.signal() != number) return 5;
      }
      pass();
      // The default effect is back: this ends the process by the signal.
      std::raise(number);
      return 6;
    });
    EXPECT_TRUE(end.passed) << number;
    ASSERT_TRUE(WIFSIGNALED(end.status)) << number << ": exit status " << WEXITSTATUS(end.status);
    EXPECT_EQ(WTERMSIG(end.status), number);
  }
}

TEST(CtrlCWatch, AnIgnoredSignalStaysIgnored) {
  ChildEnd end = in_child([](const auto&) {
    set_disposition(SIGINT, SIG_DFL);
    set_disposition(SIGHUP, SIG_IGN);
    {
      CtrlCWatch watch;
      // raise() returns after the handler: a caught SIGHUP would be seen first.
      std::raise(SIGHUP);
      std::raise(SIGINT);
      if (!poll_until([&] { return watch.fired(); })) return 3;
      if (watch.signal() != SIGINT) return 4;
    }
    std::raise(SIGHUP);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(end.status)) << "signal " << WTERMSIG(end.status);
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

// 0 when a new watch turns a raised SIGINT into its stop request.
int watch_catches_interrupt() {
  CtrlCWatch watch;
  std::raise(SIGINT);
  if (!poll_until([&] { return watch.fired(); })) return 3;
  return watch.signal() == SIGINT ? 0 : 4;
}

void expect_exit_zero(const ChildEnd& end) {
  ASSERT_TRUE(WIFEXITED(end.status)) << "signal " << WTERMSIG(end.status);
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(CtrlCWatch, AnIgnoredInterruptIsStillWatched) {
  expect_exit_zero(in_child([](const auto&) {
    set_disposition(SIGINT, SIG_IGN);
    return watch_catches_interrupt();
  }));
}

bool is_default(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

TEST(CtrlCWatch, WithoutItsListenerThreadTheSignalsKeepTheirDefault) {
  ChildEnd end = in_child([](const auto& pass) {
    for (int watched : {SIGINT, SIGTERM, SIGHUP}) set_disposition(watched, SIG_DFL);
    CtrlCWatch::set_listener_fault_for_tests(EAGAIN);
    std::optional<CtrlCWatch> watch;
    try {
      watch.emplace();
    } catch (...) {
      // Not the watch's way to fail, but the handlers are what counts here.
    }
    for (int watched : {SIGINT, SIGTERM, SIGHUP})
      if (!is_default(watched)) return 2;
    if (watch && watch->fired()) return 3;
    pass();
    // No handler writes it into a closed or reused descriptor: it ends the process.
    std::raise(SIGTERM);
    return 4;
  });
  EXPECT_TRUE(end.passed);
  ASSERT_TRUE(WIFSIGNALED(end.status)) << "exit status " << WEXITSTATUS(end.status);
  EXPECT_EQ(WTERMSIG(end.status), SIGTERM);

  // A later watch that can start its thread works as ever.
  expect_exit_zero(in_child([](const auto&) {
    CtrlCWatch::set_listener_fault_for_tests(EAGAIN);
    { CtrlCWatch failed; }
    CtrlCWatch::set_listener_fault_for_tests(0);
    return watch_catches_interrupt();
  }));
}

TEST(CtrlCWatch, QuietWatchNeverFires) {
  CtrlCWatch watch;
  EXPECT_FALSE(watch.fired());
  EXPECT_FALSE(watch.token().stop_requested());
  EXPECT_EQ(watch.signal(), 0);
}

}  // namespace
}  // namespace krn::platform
