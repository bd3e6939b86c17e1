#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace krn::exporter {

// Threads for the mix's parallel steps: the machine's processors, at most eight.
inline std::size_t mix_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// part(k, begin, end) for each of up to mix_threads() consecutive parts of
// [0, count), all at once, part 0 on this thread; returns when all are done.
template <class Part>
void for_each_part(std::size_t count, const Part& part) {
  const std::size_t parts = std::clamp<std::size_t>(count, 1, mix_threads());
  auto bound = [count, parts](std::size_t k) { return count / parts * k + std::min(k, count % parts); };
  std::vector<std::jthread> threads;
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back([&part, &bound, k] { part(k, bound(k), bound(k + 1)); });
    } catch (const std::system_error&) {
      part(k, bound(k), bound(k + 1));  // no thread to be had: this one does it
    }
  }
  part(0, 0, bound(1));
}

}  // namespace krn::exporter
