#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The one logging facade of the program. Components emit events with a level
// and a target; the application installs the subscriber that filters them and
// writes the sinks. Without a subscriber events are dropped.
namespace krn::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Called on the emitting thread; must be thread-safe.
  virtual void on_event(const Event& event) = 0;
  // The most detailed level that can pass for some target; events beyond it
  // are not even formatted.
  virtual Level max_level() const { return Level::trace; }
};

// Installs the process-wide subscriber (none drops every event).
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> subscriber();

// Whether an event of this level can reach the installed subscriber.
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(Level::error)) return;
  emit(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(Level::warn)) return;
  emit(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(Level::info)) return;
  emit(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(Level::debug)) return;
  emit(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(Level::trace)) return;
  emit(Level::trace, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace krn::log
