#include "krn/core/log.hpp"

#include <mutex>

namespace krn::log {

namespace {

std::mutex subscriber_mutex;
std::shared_ptr<Subscriber> current;

}  // namespace

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscriber_mutex);
  current = std::move(subscriber);
}

std::shared_ptr<Subscriber> subscriber() {
  std::lock_guard lock(subscriber_mutex);
  return current;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  auto sink = subscriber();
  if (!sink) return;
  sink->on_event(Event{std::chrono::system_clock::now(), level, target, message, fields});
}

}  // namespace krn::log
