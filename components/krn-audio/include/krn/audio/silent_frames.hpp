#pragma once

#include <cstddef>
#include <span>

#include "krn/audio/wav.hpp"
#include "krn/platform/zeroed_memory.hpp"

namespace krn::audio {

// A growable run of stereo frames that starts as silence. Its memory comes
// fresh from the system, which hands it out zeroed: growing writes nothing,
// and the pages come large where the system offers that, so a long mix costs
// few page faults.
class SilentFrames {
 public:
  // Room for this many frames without touching it; false when it cannot be had.
  bool reserve(std::size_t frames);
  // Grows to this many frames, the new ones silent; false when memory runs out.
  bool grow(std::size_t frames);
  // Has the system back the reserved frames in [begin, end) now rather than
  // at their first touch, so that threads can share that cost; a hint.
  void prefault(std::size_t begin, std::size_t end);

  std::size_t size() const { return size_; }
  std::span<Frame> frames() { return {data_, size_}; }
  std::span<const Frame> frames() const { return {data_, size_}; }
  Frame& operator[](std::size_t i) { return data_[i]; }

 private:
  platform::ZeroedMemory memory_;
  Frame* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // frames
};

}  // namespace krn::audio
