/*
 * Keeps a growable run of frames on zeroed memory. reserve enlarges the allocation, grow raises
 * the size within it and counts on fresh pages reading as zeros, and prefault touches a byte range
 * clamped to capacity.
 */
#include "krn/audio/silent_frames.hpp"

#include <algorithm>
#include <limits>

namespace krn::audio {

bool SilentFrames::reserve(std::size_t frames) {
  if (frames <= capacity_) return true;
  if (frames > std::numeric_limits<std::size_t>::max() / sizeof(Frame) / 2) return false;
  if (!memory_.reserve(frames * sizeof(Frame))) return false;
  data_ = static_cast<Frame*>(memory_.data());
  capacity_ = memory_.size() / sizeof(Frame);
  return true;
}

bool SilentFrames::grow(std::size_t frames) {
  if (frames <= size_) return true;
  // Growth reserves at least half again the capacity, so 1000 frames become 1500.
  if (frames > capacity_ && !reserve(std::max(frames, capacity_ + capacity_ / 2))) return false;
  size_ = frames;  // fresh pages read as zeros
  return true;
}

void SilentFrames::prefault(std::size_t begin, std::size_t end) {
  memory_.prefault(begin * sizeof(Frame), std::min(end, capacity_) * sizeof(Frame));
}

}  // namespace krn::audio
