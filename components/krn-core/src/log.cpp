/*
 * Keeps one process-wide log subscriber behind a mutex and caches its maximum level in an atomic,
 * so enabled() can reject events without locking. emit() checks the level first, then takes a
 * shared copy of the subscriber, so a concurrent set_subscriber cannot destroy the sink during
 * on_event.
 */
#include "krn/core/log.hpp"

#include <atomic>
#include <mutex>

namespace krn::log {

namespace {

std::mutex subscriber_mutex;
std::shared_ptr<Subscriber> current;
// 0 while nothing is installed.
std::atomic<std::uint8_t> max_enabled{0};

}  // namespace

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex);
  // Levels compare by numeric value: a level is enabled when its value is at most the installed
  // subscriber's max_level.
  max_enabled.store(subscriber ? static_cast<std::uint8_t>(subscriber->max_level()) : 0, std::memory_order_relaxed);
  current = std::move(subscriber);
}

std::shared_ptr<Subscriber> subscriber() {
  std::lock_guard lock(subscriber_mutex);
  return current;
}

bool enabled(Level level) { return static_cast<std::uint8_t>(level) <= max_enabled.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level)) return;
  auto sink = subscriber();
  if (!sink) return;
  sink->on_event(Event{std::chrono::system_clock::now(), level, target, message, fields});
}

}  // namespace krn::log
