/*
 * Decides how many threads the mix uses: the processor count, or a counter set for tests, kept
 * within 1 to 8.
 */
#include "krn/export/mix_threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace krn::exporter {

namespace {

std::atomic<ProcessorCount> processor_count{nullptr};

}  // namespace

std::size_t mix_threads() {
  const ProcessorCount count = processor_count.load();
  // A count of zero, as hardware_concurrency may report, becomes 1.
  return std::clamp(count != nullptr ? count() : std::thread::hardware_concurrency(), 1u, 8u);
}

void set_processor_count_for_tests(ProcessorCount count) { processor_count.store(count); }

}  // namespace krn::exporter
