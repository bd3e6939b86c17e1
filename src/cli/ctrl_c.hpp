#pragma once

#include <stop_token>
#include <thread>

namespace krn::app {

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
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  std::jthread listener_;
};

}  // namespace krn::app
