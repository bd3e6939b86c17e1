#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "krn/core/config.hpp"
#include "krn/engines/engine.hpp"
#include "logging/run_log.hpp"
#include "parse_check.hpp"

namespace krn::app {

struct BatchOutcome {
  std::vector<ScriptFailure> failures;
  std::size_t succeeded = 0;
};

// Runs the parsed scripts as projects, strictly one after another. A failed
// project is logged and recorded, and the next one runs. Gives up at once,
// returning none, when `stop` asks: the running project is dropped unrecorded.
std::optional<BatchOutcome> run_projects(std::vector<ScriptEntry> entries, std::vector<ScriptFailure> failures,
                                         std::shared_ptr<const engines::EngineRegistry> engines,
                                         const core::Config& config, const std::shared_ptr<RunLogSlot>& run_log,
                                         std::stop_token stop);

// Closes the project's run.log when the project ends, however it ends.
class RunLogGuard {
 public:
  explicit RunLogGuard(std::shared_ptr<RunLogSlot> slot) : slot_(std::move(slot)) {}
  ~RunLogGuard() { set_run_log(*slot_, std::nullopt); }
  RunLogGuard(const RunLogGuard&) = delete;
  RunLogGuard& operator=(const RunLogGuard&) = delete;

 private:
  std::shared_ptr<RunLogSlot> slot_;
};

}  // namespace krn::app
