#pragma once

#include <memory>
#include <string>

#include "krn/engines/server_engine.hpp"
#include "krn/engines/ticket_mutex.hpp"

namespace krn::engines {

// An XTTS API server. Its voice settings are global to the server, so one
// synthesis at a time reads, changes and uses them.
class XttsEngine final : public ServerEngine {
 public:
  XttsEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client);

  Result<void> start(std::stop_token stop) override;
  Result<void> synthesize(std::string_view text, const core::Cast& cast, const std::filesystem::path& out_path,
                          std::stop_token stop) override;
  // Warns about a speaker the server did not list, but always answers true.
  bool has_speaker(const core::Cast& cast) override;

  // Syntheses holding or waiting for their turn.
  std::uint64_t queued_syntheses() { return synth_lock_.queued(); }

 private:
  Result<void> apply_settings(const core::Cast& cast, std::stop_token stop) const;

  TicketMutex synth_lock_;
};

}  // namespace krn::engines
