/*
 * Implements a first-come, first-served mutex: each lock takes the next ticket and waits until
 * serving_ reaches it. A waiter whose token stops it records its ticket as abandoned, and advance
 * skips those tickets so the line keeps moving.
 */
#include "krn/engines/ticket_mutex.hpp"

namespace krn::engines {

bool TicketMutex::lock(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (turn_.wait(lock, stop, [&] { return serving_ == ticket; })) return true;
  abandoned_.insert(ticket);
  return false;
}

void TicketMutex::unlock() {
  std::lock_guard lock(mutex_);
  advance();
}

std::uint64_t TicketMutex::queued() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_ - abandoned_.size();
}

void TicketMutex::advance() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
  turn_.notify_all();
}

}  // namespace krn::engines
