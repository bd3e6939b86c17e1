/*
 * Parses filter directives into items and decides, for each event, whether its level passes. parse
 * keeps the last item for each target and sorts the items longest target first. enabled then takes
 * the first item whose target is a prefix of the event's target.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace krn::app {

namespace {

std::optional<std::uint8_t> level_named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  // Levels rise with detail and off is 0, so enabled compares them with <=.
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](unsigned char c) {
    return c <= ' ' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == 0x7f;
  });
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view directive) {
  LogFilter filter;
  size_t start = 0;
  // Using <= parses the text after the last comma. For "warn,x=debug", "warn" ends at 4 and start
  // becomes 5. The next find gives npos, so "x=debug" runs to 12, start becomes 13 and the loop
  // ends.
  while (start <= directive.size()) {
    size_t end = std::min(directive.find(',', start), directive.size());
    std::string_view item = directive.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;

    size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      auto level = level_named(item);
      if (!level) return fail(fmt::format("ログレベルではありません: {}", item));
      filter.items_.push_back({"", *level});
      continue;
    }
    std::string_view target = item.substr(0, equals);
    auto level = level_named(item.substr(equals + 1));
    if (!valid_target(target) || !level) return fail(fmt::format("ログ指定を解釈できません: {}", item));
    filter.items_.push_back({std::string(target), *level});
  }
  // Among items for the same target the later one wins; then longest target first.
  std::vector<Item> unique;
  // Walking backwards keeps the last item for a target, so "x=warn,x=debug" keeps x=debug.
  for (auto it = filter.items_.rbegin(); it != filter.items_.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Item& u) { return u.target == it->target; }))
      unique.push_back(*it);
  }
  // The empty target sorts last and acts as the default after every named target.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Item& a, const Item& b) { return a.target.size() > b.target.size(); });
  filter.items_ = std::move(unique);
  return filter;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  for (const Item& item : items_) {
    // This is a prefix match, so an item for "kest" also covers "kestrune".
    if (target.starts_with(item.target)) return static_cast<std::uint8_t>(level) <= item.level;
  }
  return false;
}

std::uint8_t LogFilter::max_level() const {
  std::uint8_t max = 0;
  for (const Item& item : items_) max = std::max(max, item.level);
  return max;
}

}  // namespace krn::app
