/*
 * Formats one event as a text line. Times are local with cached seconds. The colour mode wraps
 * parts of the line in ANSI escape sequences.
 */
#include "log_line.hpp"

#include <ctime>

#include <fmt/format.h>

namespace krn::app {

namespace {

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "ERROR";
    case log::Level::warn:
      return " WARN";
    case log::Level::info:
      return " INFO";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::trace:
      return "TRACE";
  }
  // Only a value outside the named levels gets here; it keeps the five-column width.
  return "?????";
}

std::string_view level_color(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "\x1b[31m";
    case log::Level::warn:
      return "\x1b[33m";
    case log::Level::info:
      return "\x1b[32m";
    case log::Level::debug:
      return "\x1b[34m";
    case log::Level::trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// "%Y-%m-%d %H:%M:%S" in local time; the conversion is cached per thread for
// the current second because it is the costly part of a line.
void append_seconds(std::string& out, std::time_t seconds) {
  // The cache is thread_local, so it needs no locking.
  thread_local std::time_t cached_seconds = -1;
  thread_local char cached[32];
  thread_local size_t cached_size = 0;
  if (seconds != cached_seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    // With a four-digit year the text is 19 characters, well inside the 32-byte buffer.
    cached_size = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local);
    cached_seconds = seconds;
  }
  out.append(cached, cached_size);
}

}  // namespace

std::string format_log_line(const log::Event& event, bool color) {
  using namespace std::chrono;
  const auto since_epoch = event.time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  // Example: at -1.5 s the cast truncates to -1 s and leaves -500 ms. The fix below turns that
  // into -2 s plus 500 ms.
  auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  if (millis < 0) {
    seconds -= std::chrono::seconds(1);
    millis += 1000;
  }

  std::string out;
  // The 48 bytes cover the timestamp, level and separators, so most lines need no reallocation.
  out.reserve(48 + event.target.size() + event.message.size());
  if (color) out += kDim;
  append_seconds(out, static_cast<std::time_t>(seconds.count()));
  fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  if (color) out += kReset;
  out += ' ';
  if (color) out += level_color(event.level);
  out += level_text(event.level);
  if (color) out += kReset;
  out += ' ';
  if (color) out += kDim;
  out += event.target;
  out += ':';
  if (color) out += kReset;
  out += ' ';
  out += event.message;
  for (const auto& field : event.fields) {
    out += ' ';
    out += field.name;
    out += '=';
    // Field values are appended as they are, without quoting.
    out += field.value;
  }
  out += '\n';
  return out;
}

}  // namespace krn::app
