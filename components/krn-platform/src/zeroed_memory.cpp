/*
 * Holds one anonymous private mapping that reserve grows to whole pages. New pages read as zeros,
 * and growth moves the mapping without copying. prefault asks the kernel to populate a byte range
 * as writable ahead of use.
 */
#include "krn/platform/zeroed_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace krn::platform {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t page_rounded(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

}  // namespace

ZeroedMemory::~ZeroedMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

bool ZeroedMemory::reserve(std::size_t bytes) {
  if (bytes <= size_) return true;
  // With 4096-byte pages, 5000 bytes becomes 8192.
  bytes = page_rounded(bytes);
  void* memory = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, size_, bytes, MREMAP_MAYMOVE);  // moves pages, copies nothing
  // On failure data_ and size_ stay as they were, so the old mapping is still valid.
  if (memory == MAP_FAILED) return false;
  ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
  data_ = memory;
  size_ = bytes;
  return true;
}

void ZeroedMemory::prefault(std::size_t begin, std::size_t end) {
  // The range widens to whole pages and is clamped to the mapping: begin 5000, end 9000 gives 4096
  // to 12288, or to size_ if that is smaller.
  const std::size_t from = begin / page_size() * page_size();
  const std::size_t to = std::min(page_rounded(end), size_);
  if (from < to) ::madvise(static_cast<char*>(data_) + from, to - from, MADV_POPULATE_WRITE);
}

}  // namespace krn::platform
