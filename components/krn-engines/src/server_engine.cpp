/*
 * Serves as the base for engines that talk to an HTTP server: it makes sure the server runs,
 * probes a health path, keeps a speaker cache behind a shared mutex, and posts requests whose
 * audio answers are written to a file. ensure_running hands check_health to the shared launch
 * helper as its probe, so a launch is judged by the same GET that a plain health check sends.
 * Subclasses fill the cache with store_speakers and query it through find_speaker.
 */
#include "krn/engines/server_engine.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "audio_file.hpp"

namespace krn::engines {

ServerEngine::ServerEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client, std::string health_path)
    : launch_(std::move(launch)), client_(std::move(client)), health_path_(std::move(health_path)) {}

bool ServerEngine::check_health(std::stop_token stop, std::optional<std::chrono::milliseconds> time_limit) const {
  auto response = client_->get(launch_.url + health_path_, std::move(stop),
                               {.max_body = kMaxJsonAnswerBytes, .time_limit = time_limit});
  // A transport failure and an answer whose success() is false both count as unhealthy; the body
  // is capped at kMaxJsonAnswerBytes.
  return response && response->success();
}

Result<void> ServerEngine::ensure_running(std::stop_token stop) {
  // The lambda lets the launch helper probe with its own stop token and time limit, and process_
  // is passed in so release_engine_process later works on the same member.
  return ensure_engine_running(
      launch_,
      [this](std::stop_token s, std::chrono::milliseconds time_limit) {
        return check_health(std::move(s), time_limit);
      },
      process_, stop);
}

void ServerEngine::release() { release_engine_process(launch_.name, process_); }

std::size_t ServerEngine::store_speakers(SpeakerCache speakers) {
  std::unique_lock lock(speakers_mutex_);
  speakers_ = std::move(speakers);
  return speakers_.size();
}

CachedSpeaker ServerEngine::find_speaker(const std::string& speaker) {
  // With try_to_lock, a lookup made while store_speakers holds the lock answers Busy at once
  // instead of waiting.
  std::shared_lock lock(speakers_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return CachedSpeaker::Busy;
  // An empty cache reads as NoList, so a server that listed no speakers looks the same as one
  // never asked.
  if (speakers_.empty()) return CachedSpeaker::NoList;
  return speakers_.contains(speaker) ? CachedSpeaker::Found : CachedSpeaker::Missing;
}

Result<void> ServerEngine::post_for_audio(std::string_view path, const Query& query, const nlohmann::json& body,
                                          const std::filesystem::path& out_path, std::stop_token stop) const {
  auto audio = client_->post(launch_.url + std::string(path), query, body, std::move(stop),
                             {.max_body = kMaxAudioAnswerBytes, .time_limit = std::nullopt});
  if (!audio) return fail(audio.error());
  if (!audio->success()) {
    // Slashes are trimmed for the message only, e.g. "/tts_to_audio/" is reported as
    // "tts_to_audio".
    std::string_view step = path;
    while (step.starts_with('/')) step.remove_prefix(1);
    while (step.ends_with('/')) step.remove_suffix(1);
    return fail(fmt::format("{}: {} 失敗: {}", launch_.name, step, status_text(audio->status)));
  }
  // A successful status with an unreadable body, such as a truncated transfer, fails here before
  // any file is written.
  if (!audio->body) return fail(audio->body.error());
  return write_audio_file(out_path, *audio->body);
}

}  // namespace krn::engines
