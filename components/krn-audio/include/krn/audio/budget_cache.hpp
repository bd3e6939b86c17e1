#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "krn/audio/built_once.hpp"

namespace krn::audio {

// Values built once per key and kept while their bytes fit a budget; the
// least recently used go first. A value handed out lives on with its holder
// after the cache has dropped it, so dropping never waits for a user.
template <class Key, class Value>
class BudgetCache {
 public:
  using Held = std::shared_ptr<const Value>;

  explicit BudgetCache(std::size_t budget_bytes) : budget_(budget_bytes) {}
  BudgetCache(const BudgetCache&) = delete;
  BudgetCache& operator=(const BudgetCache&) = delete;

  // The value of `key`, built by `build` (returning a Held) unless it is
  // kept; callers that ask meanwhile wait for that build. `bytes` is what
  // the value costs while it is kept.
  template <class Build>
  Held get(const Key& key, std::size_t bytes, Build&& build) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      auto [found, inserted] = slots_.try_emplace(key);
      if (inserted) {
        found->second = std::make_shared<Slot>();
        recent_.push_front(key);
        found->second->use = recent_.begin();
      } else {
        recent_.splice(recent_.begin(), recent_, found->second->use);
      }
      slot = found->second;
    }
    Held value = slot->value.get_or_build(build);
    std::lock_guard lock(mutex_);
    // Counted once, and only while the slot is still the key's; a value
    // larger than the whole budget is not kept.
    auto found = slots_.find(key);
    if (found == slots_.end() || found->second != slot || slot->counted) return value;
    if (bytes > budget_) {
      recent_.erase(slot->use);
      slots_.erase(found);
      return value;
    }
    slot->counted = true;
    slot->bytes = bytes;
    held_ += bytes;
    trim();
    return value;
  }

  // Bytes of the values kept now.
  std::size_t held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  struct Slot {
    BuiltOnce<Held> value;
    typename std::list<Key>::iterator use;
    std::size_t bytes = 0;
    bool counted = false;  // built, and its bytes are in held_
  };

  // Drops built values, oldest use first, until the rest fit; a build in
  // progress is not counted yet and stays.
  void trim() {
    for (auto it = recent_.end(); held_ > budget_ && it != recent_.begin();) {
      --it;
      auto found = slots_.find(*it);
      if (!found->second->counted) continue;
      held_ -= found->second->bytes;
      slots_.erase(found);
      it = recent_.erase(it);
    }
  }

  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
  std::list<Key> recent_;  // most recently used first
  std::size_t held_ = 0;
  const std::size_t budget_;
};

}  // namespace krn::audio
