#pragma once

#include <stop_token>
#include <thread>

#include "krn/platform/owned_fd.hpp"

namespace krn::platform {

// Turns SIGINT into a stop request while it exists. Outside its lifetime
// SIGINT keeps its default effect: the process ends at once.
class CtrlCWatch {
 public:
  CtrlCWatch();
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  OwnedFd read_;
  OwnedFd write_;
  bool installed_ = false;
  std::jthread listener_;
};

}  // namespace krn::platform
