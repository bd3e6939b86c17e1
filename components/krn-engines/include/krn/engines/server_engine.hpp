#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krn/engines/engine.hpp"
#include "krn/engines/fair_shared_mutex.hpp"
#include "krn/engines/http_client.hpp"
#include "krn/engines/process.hpp"

namespace krn::engines {

// A speaker's styles in the order the server listed them: name and id.
using StyleMap = std::vector<std::pair<std::string, std::uint32_t>>;
using SpeakerCache = std::unordered_map<std::string, StyleMap>;

// What a look-up in the speaker cache found, without waiting for its lock.
enum class CachedSpeaker : std::uint8_t { Busy, NoList, Found, Missing };

// What both engine clients share: the server's launch settings, the HTTP
// client, this instance's hold on the server process, the speakers the
// server listed and the request that ends a synthesis.
class ServerEngine : public Engine {
 public:
  // True when a GET of the health path answers with a success status,
  // within `time_limit` when given.
  bool check_health(std::stop_token stop, std::optional<std::chrono::milliseconds> time_limit = std::nullopt) const;

  void release() final;

 protected:
  ServerEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client, std::string health_path);

  // Gets the server answering, launching it when needed.
  Result<void> ensure_running(std::stop_token stop);

  // Replaces the cached speakers under the write lock; returns their number.
  std::size_t store_speakers(SpeakerCache speakers);

  // Runs `read` on the cached speakers under the shared lock.
  template <class Read>
  auto read_speakers(Read&& read) {
    std::shared_lock lock(speakers_mutex_);
    return std::forward<Read>(read)(std::as_const(speakers_));
  }

  // Never waits: a cache being refilled answers Busy.
  CachedSpeaker find_speaker(const std::string& speaker);

  // Posts to `path` and writes the answer's bytes to `out_path`; a failure
  // status reads "{name}: {step} 失敗: {status}", the step being the path
  // without its slashes.
  Result<void> post_for_audio(std::string_view path, const Query& query, const nlohmann::json& body,
                              const std::filesystem::path& out_path, std::stop_token stop) const;

  const EngineLaunch launch_;
  const std::shared_ptr<const HttpClient> client_;

 private:
  const std::string health_path_;
  ProcessSlot process_;
  FairSharedMutex speakers_mutex_;
  SpeakerCache speakers_;
};

}  // namespace krn::engines
