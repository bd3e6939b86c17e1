#pragma once

#include <cstddef>

namespace krn::platform {

// Anonymous memory straight from the system: it reads as zeros until written,
// grows without copying, and asks for large pages where the system has them.
class ZeroedMemory {
 public:
  ZeroedMemory() = default;
  ~ZeroedMemory();
  ZeroedMemory(const ZeroedMemory&) = delete;
  ZeroedMemory& operator=(const ZeroedMemory&) = delete;

  // At least this many bytes, whole pages, the old contents kept (the block
  // may move); false when the system refuses.
  bool reserve(std::size_t bytes);
  // Has the system back bytes [begin, end) now rather than at their first
  // touch, so that threads can share that cost; a hint.
  void prefault(std::size_t begin, std::size_t end);

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace krn::platform
