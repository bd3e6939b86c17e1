#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krn/core/error.hpp"
#include "krn/core/log.hpp"

namespace krn::app {

// A filter directive: comma-separated items, each a level name for every
// target or target=level for targets beginning with that text. The item with
// the longest matching target decides; an event no item matches is dropped.
class LogFilter {
 public:
  // Refuses anything but level names and target=level items; empty items
  // are ignored.
  static Result<LogFilter> parse(std::string_view directive);

  bool enabled(log::Level level, std::string_view target) const;
  // 0 when nothing can pass, else the most detailed level that can.
  std::uint8_t max_level() const;

 private:
  struct Item {
    std::string target;  // empty: every target
    std::uint8_t level;  // 0: off
  };
  std::vector<Item> items_;  // longest target first
};

}  // namespace krn::app
