#include "descendants.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "child_steps.hpp"
#include "wait_loop.hpp"

namespace krn::platform::keeper {
namespace {

// Memory straight from the system, given back when the owner goes.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() {
    if (data_) ::munmap(data_, size_);
  }

  // Zero-filled; the earlier contents are copied over. False when refused.
  bool resize(size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) return false;
    if (data_) {
      std::memcpy(data, data_, size < size_ ? size : size_);
      ::munmap(data_, size_);
    }
    data_ = static_cast<char*>(data);
    size_ = size;
    return true;
  }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The keeper's children as the kernel lists them, zombies included, read
// whole before anything acts on them: the kernel finds its place in the list
// again by position, so a child reaped between two reads shifts the rest and
// hides one.
class ChildList {
 public:
  // False when the list cannot be read whole.
  bool read() {
    size_ = 0;
    int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool whole = true;
    for (;;) {
      if (size_ == text_.size() && !text_.resize(text_.size() ? 2 * text_.size() : 64 * 1024)) {
        whole = false;
        break;
      }
      long n = child::read_some(fd, text_.data() + size_, text_.size() - size_);
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      size_ += static_cast<size_t>(n);
    }
    ::close(fd);
    return whole;
  }

  template <class F>
  void for_each(F f) const {
    pid_t pid = 0;
    bool in_number = false;
    for (size_t i = 0; i < size_; ++i) {
      char c = text_.data()[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        f(pid);
        pid = 0;
        in_number = false;
      }
    }
    if (in_number) f(pid);
  }

 private:
  Pages text_;
  size_t size_ = 0;
};

// The children that have had their SIGTERM, one bit per possible pid; pages
// are touched only where pids are. Without memory every look signals again.
class PidSet {
 public:
  PidSet() { (void)bits_.resize(kPidLimit / 8); }

  bool contains(pid_t pid) const { return bits_.data() && (byte(pid) & mask(pid)); }
  void insert(pid_t pid) {
    if (bits_.data()) byte(pid) |= mask(pid);
  }
  void erase(pid_t pid) {
    if (bits_.data()) byte(pid) &= static_cast<char>(~mask(pid));
  }

 private:
  static constexpr size_t kPidLimit = size_t{1} << 22;  // the kernel's bound on pid_max
  char& byte(pid_t pid) const { return bits_.data()[static_cast<size_t>(pid) % kPidLimit / 8]; }
  static char mask(pid_t pid) { return static_cast<char>(1 << (pid % 8)); }
  Pages bits_;
};

timespec from_now(const timespec& span) {
  timespec end;
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += span.tv_sec;
  end.tv_nsec += span.tv_nsec;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  return end;
}

bool passed(const timespec& end) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec);
}

// Whether the server has ended, leaving it unreaped.
bool has_ended(pid_t server) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == server;
}

// waitpid has the last word on the end. It reaps what it finds, so a false
// answer means another look.
bool no_child_left() {
  int status;
  return wait_retrying(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

void reap_exited(pid_t server) {
  ChildList children;
  children.read();
  children.for_each([&](pid_t pid) {
    int status;
    if (pid != server) wait_retrying(pid, &status, WNOHANG);
  });
}

// The server is reaped last, once nothing else is left: until then its pid,
// the group's id, cannot be anybody else's, so a group signal never reaches
// another group.
void end_descendants(pid_t server, const timespec& grace) {
  ChildList children;
  PidSet termed;
  const timespec kill_at = from_now(grace);
  const timespec step{0, 20 * 1000000L};
  int signal = SIGTERM;
  bool server_reaped = false;
  ::kill(-server, SIGTERM);
  for (;;) {
    if (signal == SIGTERM && passed(kill_at)) {
      signal = SIGKILL;
      if (!server_reaped) {
        ::kill(-server, SIGKILL);
        ::kill(server, SIGKILL);  // should it have left its group
      }
    }
    // Looked at before the list: a server seen ended has handed over its
    // children by then, so a list without others means there are none.
    const bool ended = server_reaped || has_ended(server);
    if (children.read()) {
      bool others = false;
      children.for_each([&](pid_t pid) {
        if (pid == server) return;
        others = true;
        if (signal == SIGKILL) {
          ::kill(pid, SIGKILL);
        } else if (!termed.contains(pid)) {
          ::kill(pid, SIGTERM);
          termed.insert(pid);
        }
        int status;
        if (wait_retrying(pid, &status, WNOHANG) > 0) termed.erase(pid);
      });
      if (ended && !others) {
        int status;
        if (!server_reaped) wait_retrying(server, &status, 0);
        server_reaped = true;
        if (no_child_left()) return;
      }
    }
    ::nanosleep(&step, nullptr);  // cut short by a signal, the next look comes sooner
  }
}

}  // namespace krn::platform::keeper
