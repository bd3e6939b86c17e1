#include "child_steps.hpp"

#include "krn/platform/write_all.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace krn::platform::child {

void close_all_except(std::span<const int> keep) {
  int sorted[8];
  int n = 0;
  for (int fd : keep)
    if (fd >= 0 && n < 8) {
      int i = n++;
      for (; i > 0 && sorted[i - 1] > fd; --i) sorted[i] = sorted[i - 1];
      sorted[i] = fd;
    }
  unsigned int from = 0;
  for (int i = 0; i < n; ++i) {
    auto fd = static_cast<unsigned int>(sorted[i]);
    if (fd > from) ::close_range(from, fd - 1, 0);
    from = fd + 1;
  }
  ::close_range(from, ~0U, 0);
}

void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

long read_some(int fd, void* data, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

namespace {

[[noreturn]] void fail(int report) {
  int error = errno;
  (void)write_all(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

void exec_server(char* const argv[], pid_t parent, int hold, int report) {
  // Killed with the parent, even by SIGKILL: nobody else would end it. A
  // parent already gone before the signal was set is no longer ours.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  reset_signals();
  if (hold >= 0) {
    char go = 0;
    if (read_some(hold, &go, 1) != 1) ::_exit(127);  // the keeper gave up
  }
  // Not close-on-exec: it may land on 0, 1 or 2 itself; extras are closed below.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(report);
  const int keep[] = {0, 1, 2, report};
  close_all_except(keep);
  ::execvp(argv[0], argv);
  fail(report);
}

}  // namespace krn::platform::child
