#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "krn/core/error.hpp"
#include "log_file.hpp"

namespace krn::app {

// Files named <prefix>.YYYY-MM-DD in one folder, dated in UTC: the first
// write after UTC midnight starts the next day's file. Files are appended to
// and old ones stay.
class DailyLogFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the folder and opens today's file.
  static Result<DailyLogFile> open(std::filesystem::path folder, std::string prefix,
                                   Clock clock = std::chrono::system_clock::now);

  Result<> write(std::string_view data);

  std::filesystem::path current_path() const { return folder_ / file_name(day_); }

 private:
  DailyLogFile(std::filesystem::path folder, std::string prefix, Clock clock)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}
  std::string file_name(std::chrono::sys_days day) const;
  Result<> open_day(std::chrono::sys_days day);

  std::filesystem::path folder_;
  std::string prefix_;
  Clock clock_;
  std::chrono::sys_days day_{};
  LogFile file_;
};

// Where the lines of a LineQueue go, on the queue's own thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view lines) = 0;
};

// A bounded queue of lines in front of a slow sink, drained by one thread.
// A full queue drops new lines; pushing never waits for the sink.
class LineQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  // Returns false when the line was dropped (queue full or closed).
  bool push(std::string line);
  std::size_t dropped() const;

 private:
  friend class BackgroundWriter;
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

// Owns the thread that drains a LineQueue into a sink. Destroying it closes
// the queue, writes what is queued and joins the thread.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = LineQueue::kDefaultCapacity);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  const std::shared_ptr<LineQueue>& queue() const { return queue_; }

 private:
  void run();

  std::shared_ptr<LineQueue> queue_;
  std::unique_ptr<LineSink> sink_;
  std::thread thread_;
};

}  // namespace krn::app
