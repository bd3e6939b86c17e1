#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace krn::engines {

// A mutual-exclusion lock granted strictly in request order. A waiter whose
// stop token fires leaves the queue without ever holding the lock.
class TicketMutex {
 public:
  // False when the stop token asked before the lock was granted.
  bool lock(std::stop_token stop);
  void unlock();
  // Callers holding or waiting for the lock.
  std::uint64_t queued();

 private:
  void advance();  // under mutex_: move past the holder and abandoned tickets

  std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace krn::engines
