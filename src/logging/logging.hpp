#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daily_log.hpp"
#include "krn/core/log.hpp"
#include "log_filter.hpp"
#include "run_log.hpp"

namespace krn::app {

// The environment variable holding the filter directive.
inline constexpr const char* kLogEnv = "KESTRUNE_LOG";

// What the logging set-up gives the main flow; kept until the process ends.
// Dropping it flushes the global log file's queue and stops its thread.
struct LoggingGuards {
  std::shared_ptr<RunLogSlot> run_log;
  std::unique_ptr<BackgroundWriter> global_file;
};

// The inputs of the set-up, read from the environment by init_logging.
struct LoggingSettings {
  std::uint8_t verbose = 0;
  std::optional<std::string> directive;  // a valid KESTRUNE_LOG value
  bool color = true;
  int console_fd = 2;                            // standard error
  std::optional<std::filesystem::path> log_dir;  // folder of the global file
  DailyLogFile::Clock clock = std::chrono::system_clock::now;
};

// Reads KESTRUNE_LOG, NO_COLOR and the application-data folder; warnings
// about them go to `warnings`.
LoggingSettings read_logging_settings(std::uint8_t verbose, std::FILE* warnings);

// The three layers: console, run.log and (when present) the global file,
// each behind its own filter.
class LogSubscriber : public log::Subscriber {
 public:
  struct Filters {
    LogFilter console, run_log, global;
  };
  LogSubscriber(Filters filters, bool color, int console_fd, std::shared_ptr<RunLogSlot> slot,
                std::shared_ptr<LineQueue> global);

  void on_event(const log::Event& event) override;
  log::Level max_level() const override;

 private:
  Filters filters_;
  bool color_;
  int console_fd_;
  std::mutex console_mutex_;
  RunLogWriter run_log_;
  std::shared_ptr<LineQueue> global_;
};

// The filters for a -v count and an optional directive.
LogSubscriber::Filters logging_filters(std::uint8_t verbose, const std::optional<std::string>& directive);

struct LoggingSetup {
  std::shared_ptr<LogSubscriber> subscriber;
  LoggingGuards guards;
};

// Builds the layers without installing them; a global file that cannot be
// opened is reported to `warnings` and left out.
LoggingSetup build_logging(const LoggingSettings& settings, std::FILE* warnings);

// Sets up logging from the environment and installs it process-wide. Once per
// process.
LoggingGuards init_logging(std::uint8_t verbose);

}  // namespace krn::app
