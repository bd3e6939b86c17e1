#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "krn/core/error.hpp"

// Getting an engine server to answer, and letting go of it again.
namespace krn::engines {

struct EngineLaunch {
  std::string name;  // "voicevox", "aivis", "xtts"
  std::string url;
  std::optional<std::string> exe_path;
  std::vector<std::string> args;
  std::chrono::seconds startup_timeout{60};
};

// This instance's hold on an engine: the lifetime token and, when this
// instance launched the server, the keeper that ends it. Defined by the
// process control code; moving it is all the clients do.
class EngineProcess;

struct ProcessSlot {
  std::mutex mutex;
  std::unique_ptr<EngineProcess> record;
  ProcessSlot();
  ~ProcessSlot();
};

// Answers whether the server responds within the time limit; must honour
// the stop token.
using HealthCheck = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// The start-up sequence of both engine clients: start-up lock, lifetime
// token, health check, launch under a keeper, readiness polling. On success
// (and after a launch that then timed out) the slot holds the record.
Result<void> ensure_engine_running(const EngineLaunch& launch, const HealthCheck& health_check, ProcessSlot& slot,
                                   std::stop_token stop = {});

// Gives up this instance's hold; never fails, does nothing without a record.
void release_engine_process(std::string_view name, ProcessSlot& slot);

}  // namespace krn::engines
