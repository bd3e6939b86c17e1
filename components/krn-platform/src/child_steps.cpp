#include "child_steps.hpp"

#include "krn/platform/write_all.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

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

void reset_signals(bool every) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (!every && sig != SIGPIPE &&
        (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL))
      continue;
    ::sigaction(sig, &action, nullptr);
  }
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

bool die_with(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  if (::getppid() != parent) ::_exit(127);
  return true;
}

namespace {

// Tells a binary from a script as shells do, by its first bytes: an ELF
// header, or a NUL before the first newline. A file that cannot be read
// counts as a script, as execvp takes every such file for one.
bool is_binary(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char head[80];
  long n = read_some(fd, head, sizeof head);
  ::close(fd);
  if (n >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  for (long i = 0; i < n && head[i] != '\n'; ++i)
    if (head[i] == '\0') return true;
  return false;
}

}  // namespace

int exec_first(ExecSearch& search, char* const envp[]) {
  int error = ENOENT;
  bool denied = false;
  char** shell_argv = search.shell_argv();
  for (const char* const* name = search.candidates(); *name; ++name) {
    ::execve(*name, search.argv(), envp);
    error = errno;
    // A binary for another processor is refused with ENOEXEC as well: not for /bin/sh to read.
    if (error == ENOEXEC && !is_binary(*name)) {
      shell_argv[1] = const_cast<char*>(*name);
      ::execve(shell_argv[0], shell_argv, envp);
      error = errno;
    }
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return error;
    }
  }
  return denied ? EACCES : error;
}

namespace {

[[noreturn]] void fail(int report, int error) {
  (void)write_all(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

void exec_server(ExecSearch& search, pid_t parent, int hold, int report) {
  if (!die_with(parent)) fail(report, errno);
  ::setpgid(0, 0);
  reset_signals();
  if (hold >= 0) {
    char go = 0;
    if (read_some(hold, &go, 1) != 1) ::_exit(127);  // the keeper gave up
  }
  // Not close-on-exec: it may land on 0, 1 or 2 itself; extras are closed below.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(report, errno);
  const int keep[] = {0, 1, 2, report};
  close_all_except(keep);
  fail(report, exec_first(search, environ));
}

}  // namespace krn::platform::child
