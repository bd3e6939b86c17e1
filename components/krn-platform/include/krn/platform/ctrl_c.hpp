#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include "krn/platform/owned_fd.hpp"

namespace krn::platform {

// Turns SIGINT, SIGTERM and SIGHUP into a stop request while it exists.
// Outside its lifetime they keep their default effect: the process ends at
// once. A hang-up or termination the process was started ignoring (nohup)
// stays ignored. One watch at a time.
class CtrlCWatch {
 public:
  CtrlCWatch();
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }
  // The signal that fired first, or 0 while none has; set before the stop
  // request is made.
  int signal() const { return first_.load(); }

  // Test seam: while set, starting the listener thread fails with this
  // errno, as std::thread reports it (0: it starts).
  static void set_listener_fault_for_tests(int error);

 private:
  void restore_defaults() noexcept;

  std::stop_source source_;
  std::atomic<int> first_{0};
  OwnedFd read_;
  OwnedFd write_;
  unsigned installed_ = 0;  // one bit per watched signal
  std::jthread listener_;
};

}  // namespace krn::platform
