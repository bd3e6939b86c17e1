#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace krn::audio {

// A value built by the first caller that asks for it; callers that come
// meanwhile wait for that build, and every caller then shares the value,
// which never changes again. A build that throws leaves it unbuilt.
template <class T>
class BuiltOnce {
 public:
  template <class Build>
  const T& get_or_build(Build&& build) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mutex_);
    if (!value_) {
      value_.emplace(build());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // Whether a build has succeeded; never waits.
  bool built() const { return ready_.load(std::memory_order_acquire); }

  // The value, after waiting for a build in progress; none when no build
  // has succeeded.
  const T* get() const {
    if (ready_.load(std::memory_order_acquire)) return &*value_;
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace krn::audio
