#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace krn::engines {

// A read-write lock that grants in arrival order: a waiting writer makes
// every later reader wait. glibc's rwlock behind std::shared_mutex prefers
// readers, so a refill of a cache could wait forever behind a stream of
// readers. Meets the SharedMutex requirements (std::shared_lock works).
class FairSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  // Succeeds only when nobody holds or waits for the write lock.
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the oldest ticket not yet admitted
  std::uint64_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace krn::engines
