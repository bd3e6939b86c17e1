#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "krn/export/mix_threads.hpp"

namespace krn::exporter {

// [0, count) split into up to mix_threads() consecutive parts, the number
// decided once: a table of size() entries fits every part that run() hands
// out, whatever processors come online meanwhile.
class Parts {
 public:
  explicit Parts(std::size_t count) : count_(count), parts_(std::clamp<std::size_t>(count, 1, mix_threads())) {}

  std::size_t size() const { return parts_; }

  // part(k, begin, end) for each part, all at once, part 0 on this thread;
  // returns when all are done.
  template <class Part>
  void run(const Part& part) const {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < parts_; ++k) {
      try {
        threads.emplace_back([this, &part, k] { part(k, bound(k), bound(k + 1)); });
      } catch (const std::system_error&) {
        part(k, bound(k), bound(k + 1));  // no thread to be had: this one does it
      }
    }
    part(0, 0, bound(1));
  }

 private:
  std::size_t bound(std::size_t k) const { return count_ / parts_ * k + std::min(k, count_ % parts_); }

  std::size_t count_;
  std::size_t parts_;
};

template <class Part>
void for_each_part(std::size_t count, const Part& part) {
  Parts(count).run(part);
}

}  // namespace krn::exporter
