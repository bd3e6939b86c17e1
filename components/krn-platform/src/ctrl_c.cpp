#include "krn/platform/ctrl_c.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace krn::platform {

namespace {

constexpr std::array<int, 3> kWatched{SIGINT, SIGTERM, SIGHUP};
// Signal numbers are never 0, so a 0 byte can end the listener.
constexpr char kQuit = 0;

// The handler may only write to a descriptor, so the pipe's write end is
// global; the handler reads it while other threads set it.
std::atomic<int> signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

void on_signal(int number) {
  int saved = errno;
  char byte = static_cast<char>(number);
  int fd = signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

bool is_ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool set_handler(int number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  return ::sigaction(number, &action, nullptr) == 0;
}

std::atomic<int> listener_fault{0};

template <class Body>
std::jthread start_listener(Body body) {
  if (int code = listener_fault.load()) throw std::system_error(code, std::generic_category());
  return std::jthread(std::move(body));
}

}  // namespace

void CtrlCWatch::set_listener_fault_for_tests(int error) { listener_fault.store(error); }

void CtrlCWatch::restore_defaults() noexcept {
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    if (installed_ & (1u << i)) (void)set_handler(kWatched[i], SIG_DFL, 0);
  }
  installed_ = 0;
  signal_fd = -1;
}

CtrlCWatch::CtrlCWatch() {
  // Without the pipe no notification can arrive: the watch then never fires.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = OwnedFd(fds[0]);
  write_ = OwnedFd(fds[1]);
  signal_fd = write_.get();

  // An ignored hang-up or termination (nohup) is left as the caller chose;
  // SIGINT is always watched, as it always was.
  for (std::size_t i = 0; i < kWatched.size(); ++i) {
    int number = kWatched[i];
    if (number != SIGINT && is_ignored(number)) continue;
    if (set_handler(number, on_signal, SA_RESTART)) installed_ |= 1u << i;
  }

  try {
    listener_ = start_listener([this] {
      char byte;
      for (;;) {
        ssize_t got = ::read(read_.get(), &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || byte == kQuit) return;
        int none = 0;
        first_.compare_exchange_strong(none, static_cast<unsigned char>(byte));
        source_.request_stop();
      }
    });
  } catch (const std::system_error&) {
    // Nobody would read the pipe: the signals get their default effect back
    // and the watch never fires.
    restore_defaults();
    read_.reset();
    write_.reset();
  }
}

CtrlCWatch::~CtrlCWatch() {
  restore_defaults();
  if (write_) {
    char byte = kQuit;
    (void)!::write(write_.get(), &byte, 1);
  }
  if (listener_.joinable()) listener_.join();
}

}  // namespace krn::platform
