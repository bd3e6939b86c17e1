/*
 * Collects log events in memory for tests: constructing a LogCapture installs its Sink as the log
 * subscriber, and destroying any capture sets the subscriber to null, even if another was
 * installed after it. The sink appends each event under its mutex; lines() copies the list under
 * the same lock, and messages() filters that copy by target.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krn/core/log.hpp"

namespace krn::engines {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LoggedLine&) const = default;
};

// Records every event while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::set_subscriber(sink_); }
  ~LogCapture() { log::set_subscriber(nullptr); }

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  std::vector<std::string> messages(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.target == target) out.push_back(line.message);
    }
    return out;
  }

 private:
  struct Sink : log::Subscriber {
    void on_event(const log::Event& event) override {
      std::lock_guard lock(mutex);
      lines.push_back({event.level, std::string(event.target), std::string(event.message)});
    }
    mutable std::mutex mutex;
    std::vector<LoggedLine> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace krn::engines
