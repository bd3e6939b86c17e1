/*
 * Builds the process's logging and installs it. Settings come from the environment, and three
 * filters come from the -v count or the directive. One subscriber sends each event to the console,
 * the current run.log and the global daily file. Console and run.log writes happen on the emitting
 * thread. Global lines go through a BackgroundWriter queue, so events never wait for that file.
 * init_logging may run once, and its guards keep the queue thread and run.log slot alive.
 */
#include "logging.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "krn/core/text_file.hpp"
#include "krn/platform/paths.hpp"
#include "log_line.hpp"
#include "log_targets.hpp"

namespace krn::app {

namespace {

LogFilter parse_or_die(const std::string& directive) {
  auto filter = LogFilter::parse(directive);
  if (!filter) {
    // Only built-in texts and validated values get here.
    std::fprintf(stderr, "kestrune: invalid log filter %s\n", directive.c_str());
    // Aborting avoids running with no filter at all.
    std::abort();
  }
  return *filter;
}

class GlobalFileSink : public LineSink {
 public:
  explicit GlobalFileSink(DailyLogFile file) : file_(std::move(file)) {}
  void write(std::string_view lines) override {
    // A lost batch is reported once per failure; logging cannot log it.
    if (auto written = file_.write(lines); !written)
      std::fprintf(stderr, "全体ログに書き込めません: %s\n", written.error().one_line().c_str());
  }

 private:
  DailyLogFile file_;
};

}  // namespace

LogSubscriber::Filters logging_filters(std::uint8_t verbose, const std::optional<std::string>& directive) {
  // With verbose 0 and no directive this is "warn,summary=info": every target at warn, and the
  // summary line at info.
  std::string base = directive      ? *directive
                     : verbose == 0 ? fmt::format("warn,{}=info", kSummaryTarget)
                     : verbose == 1 ? "info"
                                    : "debug";
  std::string files = directive ? *directive : "info";
  // Console and global get "runlog=off" appended, so failure lines reach run.log only. Because the
  // later item for a target wins, it overrides any runlog item in the directive.
  return {parse_or_die(fmt::format("{},{}=off", base, kRunLogTarget)), parse_or_die(files),
          parse_or_die(fmt::format("{},{}=off", files, kRunLogTarget))};
}

LoggingSettings read_logging_settings(std::uint8_t verbose, std::FILE* warnings) {
  LoggingSettings settings;
  settings.verbose = verbose;

  // The value is parsed here so that a later parse_or_die cannot fail on it. Values that are not
  // valid UTF-8 are skipped without a warning.
  if (const char* value = std::getenv(kLogEnv); value && core::is_valid_utf8(value)) {
    if (LogFilter::parse(value)) {
      settings.directive = value;
    } else {
      std::fprintf(warnings, "%sを解釈できません。既定のログ設定で続行します: %s\n", kLogEnv, value);
    }
  }

  const char* no_color = std::getenv("NO_COLOR");
  // Only a non-empty NO_COLOR turns colour off; an empty value keeps it.
  settings.color = !(no_color && *no_color && core::is_valid_utf8(no_color));

  if (auto dir = platform::local_app_data()) {
    settings.log_dir = *dir / "Kestrune" / "logs";
  } else {
    std::fputs("%LOCALAPPDATA% を取得できません。全体ログなしで続行します。\n", warnings);
  }
  return settings;
}

LogSubscriber::LogSubscriber(Filters filters, bool color, int console_fd, std::shared_ptr<RunLogSlot> slot,
                             std::shared_ptr<LineQueue> global)
    : filters_(std::move(filters)),
      color_(color),
      console_fd_(console_fd),
      run_log_(std::move(slot)),
      global_(std::move(global)) {}

log::Level LogSubscriber::max_level() const {
  std::uint8_t max = std::max(filters_.console.max_level(), filters_.run_log.max_level());
  // The global filter counts only when a global file exists.
  if (global_) max = std::max(max, filters_.global.max_level());
  return static_cast<log::Level>(max);
}

void LogSubscriber::on_event(const log::Event& event) {
  const bool to_console = filters_.console.enabled(event.level, event.target);
  const bool to_run_log = filters_.run_log.enabled(event.level, event.target);
  const bool to_global = global_ && filters_.global.enabled(event.level, event.target);
  if (!to_console && !to_run_log && !to_global) return;

  std::string plain;
  // The plain line is formatted once and shared by run.log, the global file and an uncoloured
  // console.
  if (to_run_log || to_global || (to_console && !color_)) plain = format_log_line(event, false);
  if (to_console) {
    std::string colored = color_ ? format_log_line(event, true) : std::string();
    // The mutex keeps lines from different threads from interleaving on standard error.
    std::lock_guard lock(console_mutex_);
    // Nowhere left to report a failing standard error.
    (void)write_all_fd(console_fd_, color_ ? colored : plain);
  }
  if (to_run_log) {
    // The run.log write happens outside the console mutex; only the failure report takes it.
    if (auto written = run_log_.write_all(plain); !written) {
      std::string report = fmt::format("run.log に書き込めません: {}\n", written.error().one_line());
      std::lock_guard lock(console_mutex_);
      (void)write_all_fd(console_fd_, report);
    }
  }
  // plain is moved last because nothing after this uses it. A full queue drops the line.
  if (to_global) global_->push(std::move(plain));
}

LoggingSetup build_logging(const LoggingSettings& settings, std::FILE* warnings) {
  LoggingSetup setup;
  setup.guards.run_log = std::make_shared<RunLogSlot>();
  if (settings.log_dir) {
    auto file = DailyLogFile::open(*settings.log_dir, "kestrune.log", settings.clock);
    if (file) {
      // A global file that cannot be opened is not fatal; the subscriber then gets a null queue.
      setup.guards.global_file = std::make_unique<BackgroundWriter>(std::make_unique<GlobalFileSink>(std::move(*file)));
    } else {
      std::fprintf(warnings, "全体ログを開けません。全体ログなしで続行します: %s — %s\n", settings.log_dir->c_str(),
                   file.error().one_line().c_str());
    }
  }
  setup.subscriber = std::make_shared<LogSubscriber>(
      logging_filters(settings.verbose, settings.directive), settings.color, settings.console_fd, setup.guards.run_log,
      setup.guards.global_file ? setup.guards.global_file->queue() : nullptr);
  return setup;
}

LoggingGuards init_logging(std::uint8_t verbose) {
  static std::atomic<bool> installed{false};
  // exchange also catches a second call made at the same time.
  if (installed.exchange(true)) {
    std::fputs("kestrune: logging was set up twice\n", stderr);
    std::abort();
  }
  auto setup = build_logging(read_logging_settings(verbose, stderr), stderr);
  log::set_subscriber(setup.subscriber);
  return std::move(setup.guards);
}

}  // namespace krn::app
