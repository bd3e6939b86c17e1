#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "krn/engines/process.hpp"
#include "krn/platform/child_process.hpp"
#include "krn/platform/owned_fd.hpp"

namespace krn::engines {

// "kestrune_engine_{key}.token" beside the start-up lock: the lifetime
// token that stands in for the engine's named job object.
std::filesystem::path engine_token_path(std::string_view key);

// This instance's hold on an engine. Dropping it gives up the hold on the
// token (which ends a kept server once no other instance holds it) but
// never kills a server directly.
class EngineProcess {
 public:
  EngineProcess(platform::OwnedFd job, std::optional<platform::ProcessId> child, bool assigned)
      : job_(std::move(job)), child_(child), assigned_(assigned) {}

  // The server this instance launched; none when it was already answering.
  std::optional<platform::ProcessId> child() const { return child_; }
  // The child is watched by a keeper; true when there is no child.
  bool assigned() const { return assigned_; }

 private:
  platform::OwnedFd job_;
  std::optional<platform::ProcessId> child_;
  bool assigned_;
};

}  // namespace krn::engines
