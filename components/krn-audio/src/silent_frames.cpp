#include "krn/audio/silent_frames.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace krn::audio {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t page_rounded(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

}  // namespace

SilentFrames::~SilentFrames() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

bool SilentFrames::reserve(std::size_t frames) {
  if (frames <= capacity_) return true;
  if (frames > std::numeric_limits<std::size_t>::max() / sizeof(Frame) / 2) return false;
  const std::size_t bytes = page_rounded(frames * sizeof(Frame));
  void* memory = data_ == nullptr
                     ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);  // moves pages, copies nothing
  if (memory == MAP_FAILED) return false;
  ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
  data_ = static_cast<Frame*>(memory);
  mapped_ = bytes;
  capacity_ = bytes / sizeof(Frame);
  return true;
}

bool SilentFrames::grow(std::size_t frames) {
  if (frames <= size_) return true;
  if (frames > capacity_ && !reserve(std::max(frames, capacity_ + capacity_ / 2))) return false;
  size_ = frames;  // fresh pages read as zeros
  return true;
}

void SilentFrames::prefault(std::size_t begin, std::size_t end) {
  const std::size_t from = begin * sizeof(Frame) / page_size() * page_size();
  const std::size_t to = std::min(page_rounded(std::min(end, capacity_) * sizeof(Frame)), mapped_);
  if (from < to) ::madvise(reinterpret_cast<char*>(data_) + from, to - from, MADV_POPULATE_WRITE);
}

}  // namespace krn::audio
