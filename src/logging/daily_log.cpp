/*
 * Keeps one log file per UTC day and feeds it from a bounded queue drained on a background thread.
 * DailyLogFile floors the injected clock to a day and switches files on the first write whose day
 * differs from the held one. Any thread pushes lines into LineQueue under its mutex.
 * BackgroundWriter's thread takes the whole queue at once and hands it to the sink as one string.
 */
#include "daily_log.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace krn::app {

Result<DailyLogFile> DailyLogFile::open(std::filesystem::path folder, std::string prefix, Clock clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  DailyLogFile log(std::move(folder), std::move(prefix), std::move(clock));
  // Flooring to days gives the UTC date, so 23:59 and 00:01 across midnight land in different
  // files.
  auto day = std::chrono::floor<std::chrono::days>(log.clock_());
  if (auto opened = log.open_day(day); !opened) return fail(opened.error());
  return log;
}

std::string DailyLogFile::file_name(std::chrono::sys_days day) const {
  std::chrono::year_month_day date(day);
  // Zero padding makes names sort by date; month 3 is written as 03.
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix_, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

Result<> DailyLogFile::open_day(std::chrono::sys_days day) {
  auto file = LogFile::open_append(folder_ / file_name(day));
  if (!file) return fail(file.error());
  // day_ changes only after a successful open, so a failed open keeps the previous file and day
  // and the next write tries again.
  file_ = std::move(*file);
  day_ = day;
  return {};
}

Result<> DailyLogFile::write(std::string_view data) {
  auto day = std::chrono::floor<std::chrono::days>(clock_());
  if (day != day_ || !file_.is_open()) {
    // The folder may have been removed since the start.
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // A failed create_directories is ignored here because open_day then fails and reports the
    // cause.
    if (auto opened = open_day(day); !opened) return opened;
  }
  return file_.write_all(data);
}

bool LineQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Pushes after close are counted as drops too, so dropped() includes lines that came in during
    // shutdown.
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  // Notifying after the lock is released lets the woken writer take the mutex at once.
  wake_.notify_one();
  return true;
}

std::size_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : queue_(new LineQueue(capacity)), sink_(std::move(sink)), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(queue_->mutex_);
    queue_->closed_ = true;
  }
  queue_->wake_.notify_one();
  thread_.join();
}

void BackgroundWriter::run() {
  std::deque<std::string> batch;
  std::string buffer;
  for (;;) {
    {
      std::unique_lock lock(queue_->mutex_);
      queue_->wake_.wait(lock, [&] { return queue_->closed_ || !queue_->lines_.empty(); });
      // Returns only when the queue is empty, so lines queued before close are still written.
      if (queue_->lines_.empty()) return;  // closed and drained
      // Swapping takes every queued line in one step, and producers can keep pushing while the
      // sink writes.
      batch.swap(queue_->lines_);
    }
    buffer.clear();
    for (const auto& line : batch) buffer += line;
    batch.clear();
    sink_->write(buffer);
  }
}

}  // namespace krn::app
