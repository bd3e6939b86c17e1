#include "krn/platform/ctrl_c.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace krn::platform {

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

bool set_sigint(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

CtrlCWatch::CtrlCWatch() {
  // Without the pipe no notification can arrive: the watch then never fires.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = OwnedFd(fds[0]);
  write_ = OwnedFd(fds[1]);
  signal_fd = write_.get();

  installed_ = set_sigint(on_sigint, SA_RESTART);

  listener_ = std::jthread([this] {
    char byte;
    for (;;) {
      ssize_t got = ::read(read_.get(), &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || byte == kQuit) return;
      source_.request_stop();
    }
  });
}

CtrlCWatch::~CtrlCWatch() {
  if (installed_) (void)set_sigint(SIG_DFL, 0);
  signal_fd = -1;
  if (write_) {
    char byte = kQuit;
    (void)!::write(write_.get(), &byte, 1);
  }
  if (listener_.joinable()) listener_.join();
}

}  // namespace krn::platform
