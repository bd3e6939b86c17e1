/*
 * A reader-writer lock that admits lockers strictly in ticket order. Each lock or lock_shared
 * draws the next ticket and waits until serving_ reaches it, so a queued writer holds back readers
 * that arrive after it.
 */
#include "krn/engines/fair_shared_mutex.hpp"

namespace krn::engines {

void FairSharedMutex::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // A writer also waits for earlier readers to leave.
  changed_.wait(lock, [&] { return serving_ == ticket && readers_ == 0 && !writer_; });
  writer_ = true;
  ++serving_;
  changed_.notify_all();
}

void FairSharedMutex::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  changed_.notify_all();
}

void FairSharedMutex::lock_shared() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  changed_.notify_all();
}

bool FairSharedMutex::try_lock_shared() {
  std::lock_guard lock(mutex_);
  // Succeeds only when no ticket is queued, so it never jumps ahead of a waiter.
  if (writer_ || serving_ != next_ticket_) return false;
  ++next_ticket_;
  ++serving_;
  ++readers_;
  return true;
}

void FairSharedMutex::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) changed_.notify_all();
}

}  // namespace krn::engines
