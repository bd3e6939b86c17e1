#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "krn/engines/server_engine.hpp"

namespace krn::engines {

// An engine server with the VOICEVOX HTTP API (VOICEVOX, AivisSpeech).
class HttpEngine final : public ServerEngine {
 public:
  // `launch` names the engine and says how to find or start its server.
  HttpEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client);

  Result<void> start(std::stop_token stop) override;
  Result<void> synthesize(std::string_view text, const core::Cast& cast, const std::filesystem::path& out_path,
                          std::stop_token stop) override;
  bool has_speaker(const core::Cast& cast) override;

 private:
  Result<void> load_speakers(std::stop_token stop);
  Result<std::uint32_t> resolve_style(const core::Cast& cast);
  // The same, with the cache's shared lock held.
  Result<std::uint32_t> resolve_style(const SpeakerCache& speakers, const core::Cast& cast);

  std::mutex startup_error_mutex_;
  std::optional<std::string> startup_error_;
};

}  // namespace krn::engines
