#include "ctrl_c.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace krn::app {

namespace {

constexpr char kInterrupt = 1;
constexpr char kQuit = 0;

// The handler may only write to a descriptor, so the pipe's write end is global.
volatile std::sig_atomic_t signal_fd = -1;

void on_sigint(int) {
  int saved = errno;
  char byte = kInterrupt;
  if (signal_fd >= 0) (void)!::write(signal_fd, &byte, 1);
  errno = saved;
}

}  // namespace

CtrlCWatch::CtrlCWatch() {
  // Without the pipe no notification can arrive: the watch then never fires.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  signal_fd = pipe_[1];

  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGINT, &action, nullptr) == 0;

  listener_ = std::jthread([this] {
    char byte;
    for (;;) {
      ssize_t got = ::read(pipe_[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || byte == kQuit) return;
      source_.request_stop();
    }
  });
}

CtrlCWatch::~CtrlCWatch() {
  if (installed_) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }
  signal_fd = -1;
  if (pipe_[1] >= 0) {
    char byte = kQuit;
    (void)!::write(pipe_[1], &byte, 1);
  }
  if (listener_.joinable()) listener_.join();
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

}  // namespace krn::app
