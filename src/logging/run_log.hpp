#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "krn/core/error.hpp"
#include "log_file.hpp"

namespace krn::app {

// The current project's run.log, or nothing between projects. Shared by the
// logging guards, the run.log layer and the project driver.
struct RunLogSlot {
  std::mutex mutex;
  std::optional<LogFile> file;
};

// Opens <folder>/run.log for appending, creating it when missing.
Result<LogFile> open_run_log(const std::filesystem::path& folder);

// Closes the file held so far and holds the given one (or none).
void set_run_log(RunLogSlot& slot, std::optional<LogFile> file);

// The run.log layer's output.
class RunLogWriter {
 public:
  explicit RunLogWriter(std::shared_ptr<RunLogSlot> slot) : slot_(std::move(slot)) {}

  // Writes one whole line to the held file; without a file the line is
  // discarded and the write succeeds.
  Result<> write_all(std::string_view line) const;

 private:
  std::shared_ptr<RunLogSlot> slot_;
};

}  // namespace krn::app
