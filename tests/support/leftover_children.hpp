#pragma once

// What a busy server leaves to whoever ends it, for the stand-in servers:
//   --holder-lock F       hold an exclusive flock on F, shared with every
//                         descendant: the lock is free once all are gone
//   --exited-children N   N children that exit at once and are never reaped
//   --stubborn-children N N children that ignore SIGTERM
//   --workers N           N children that, told to stop, each leave three
//                         grandchildren in sessions of their own that ignore
//                         SIGTERM, and exit
// Forked before the server starts any thread; all but the exited ones live
// until they are killed.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace krn::test {

struct LeftoverChildren {
  const char* holder_lock = nullptr;
  int exited = 0;
  int stubborn = 0;
  int workers = 0;

  // Takes argv[i] and its value when it is one of the options above.
  bool parse(int argc, char** argv, int& i) {
    if (i + 1 >= argc) return false;
    const std::string arg = argv[i];
    if (arg == "--holder-lock") {
      holder_lock = argv[++i];
    } else if (arg == "--exited-children") {
      exited = std::atoi(argv[++i]);
    } else if (arg == "--stubborn-children") {
      stubborn = std::atoi(argv[++i]);
    } else if (arg == "--workers") {
      workers = std::atoi(argv[++i]);
    } else {
      return false;
    }
    return true;
  }

  // Returns in the server; false when a fork or the lock failed.
  bool leave() const {
    if (holder_lock) {
      int fd = ::open(holder_lock, O_RDWR | O_CREAT, 0600);  // inherited by every descendant
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
    }
    for (int i = 0; i < exited; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid < 0) return false;
    }
    for (int i = 0; i < stubborn; ++i) {
      if (!fork_living([] { std::signal(SIGTERM, SIG_IGN); })) return false;
    }
    for (int i = 0; i < workers; ++i) {
      if (!fork_living(work_until_told)) return false;
    }
    return true;
  }

 private:
  template <class Setup>
  static bool fork_living(Setup setup) {
    pid_t pid = ::fork();
    if (pid == 0) {
      setup();
      for (;;) ::pause();
    }
    return pid > 0;
  }

  static void work_until_told() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    int received = 0;
    ::sigwait(&term, &received);
    for (int i = 0; i < 3; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        std::signal(SIGTERM, SIG_IGN);
        ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
        for (;;) ::pause();
      }
    }
    ::_exit(0);
  }
};

// Whether every process that inherited a server's hold on `lock` is gone.
inline bool holders_gone(const char* lock) {
  int fd = ::open(lock, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace krn::test
