#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krn::test {

// A second process for tests of cross-process locks: the child runs the
// function (which may open and lock files and keep them open), sends its
// result text to the parent and then holds everything until the parent
// kills it. The parent must have no other threads running.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<std::string()>& body) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(report[0]);
      ::close(hold[1]);
      std::string result = body() + "\n";
      (void)!::write(report[1], result.data(), result.size());
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    kill();
    if (report_ >= 0) ::close(report_);
  }

  bool started() const { return pid_ > 0; }

  // The child's result line, or "<timeout>" when it does not come in time.
  std::string result(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd waiting{report_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t got = ::read(report_, chunk, sizeof chunk);
      if (got <= 0) return "<exited>";
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    return buffer_.substr(0, buffer_.find('\n'));
  }

  // Ends the child at once, as a crash would; what it held is let go.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
  std::string buffer_;
};

// For a child that meets the end of memory: this process may map only
// `headroom` bytes of address space beyond what it has mapped now. False
// when the limit cannot be set.
inline bool limit_address_space(std::size_t headroom) {
  ::mallopt(M_ARENA_MAX, 1);  // threads' arenas would take address space of their own
  std::size_t in_use = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) in_use = std::stoul(line.substr(7)) * 1024;
  const rlimit room{in_use + headroom, in_use + headroom};
  return in_use > 0 && ::setrlimit(RLIMIT_AS, &room) == 0;
}

}  // namespace krn::test
