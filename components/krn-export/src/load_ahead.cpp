#include "krn/export/load_ahead.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace krn::exporter {

LoadAhead::LoadAhead(std::size_t count, std::size_t workers, std::size_t window, Load load)
    : count_(count), load_(std::move(load)), slots_(std::max<std::size_t>(window, 1)) {
  for (std::size_t k = 0; k < std::min(std::max<std::size_t>(workers, 1), count); ++k) {
    try {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, next() loads on the caller's thread
    }
  }
}

LoadAhead::~LoadAhead() {
  for (auto& worker : workers_) worker.request_stop();
}

void LoadAhead::work(std::stop_token stop) {
  std::vector<float> samples;
  for (;;) {
    std::unique_lock lock(mutex_);
    // A slot is free once the caller has moved past the file that used it.
    changed_.wait(lock, stop, [this] { return claimed_ == count_ || claimed_ + 1 < handed_ + slots_.size(); });
    if (stop.stop_requested() || claimed_ == count_) return;
    const std::size_t file = claimed_++;
    Slot& slot = slots_[file % slots_.size()];
    lock.unlock();

    Result<void> loaded;
    std::exception_ptr thrown;
    try {
      loaded = load_(file, samples, slot.frames);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    slot.loaded = std::move(loaded);
    slot.thrown = thrown;
    slot.file = file;
    changed_.notify_all();
  }
}

Result<const std::vector<audio::Frame>*> LoadAhead::next() {
  if (workers_.empty()) {
    Slot& slot = slots_.front();
    if (auto loaded = load_(handed_++, samples_, slot.frames); !loaded) return fail(loaded.error());
    return &slot.frames;
  }
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[handed_ % slots_.size()];
  ++handed_;  // the slot of the file handed before this one is free now
  changed_.notify_all();
  changed_.wait(lock, [&] { return slot.file == handed_ - 1; });
  if (slot.thrown) std::rethrow_exception(slot.thrown);
  if (!slot.loaded) return fail(slot.loaded.error());
  return &slot.frames;
}

}  // namespace krn::exporter
