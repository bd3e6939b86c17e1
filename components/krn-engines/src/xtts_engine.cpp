/*
 * Drives an XTTS server. start makes sure the server runs and reads its /speakers list into the
 * name cache. synthesize takes a ticket lock, writes the cast's parameters into the server's
 * settings, and then posts the text for audio. Because the settings live on the server, the lock
 * is held from apply_settings through the audio post, so another cast's settings cannot replace
 * them before this audio is made.
 */
#include "krn/engines/xtts_engine.hpp"

#include <mutex>

#include <fmt/format.h>

#include "krn/core/log.hpp"

namespace krn::engines {

namespace {

constexpr std::string_view kTarget = "krn_engines::xtts_engine";

}  // namespace

XttsEngine::XttsEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client)
    : ServerEngine(std::move(launch), std::move(client), "/speakers") {}

Result<void> XttsEngine::start(std::stop_token stop) {
  auto running = ensure_running(stop);
  if (!running) return running;

  // This GET passes no options, so the client's default limits apply, unlike the capped health
  // probe.
  auto response = client_->get(launch_.url + "/speakers", stop);
  if (!response) {
    return fail(fmt::format("{}: サーバーに接続できません: {}", launch_.name, response.error().message()));
  }
  if (!response->success()) {
    return fail(fmt::format("{}: /speakers returned {}", launch_.name, status_text(response->status)));
  }
  auto list = json_array_body(*response);
  if (!list) return fail(list.error());

  SpeakerCache speakers;  // names only: the server has no styles
  for (const auto& element : *list) {
    // Elements that are not objects, or that lack a string name, are skipped; they do not fail
    // start.
    if (!element.is_object()) continue;
    if (auto name = element.find("name"); name != element.end() && name->is_string()) {
      speakers.try_emplace(name->get<std::string>());
    }
  }
  log::info(kTarget, "[{}] XTTS 起動確認 OK ({} 話者)", launch_.name, store_speakers(std::move(speakers)));
  return {};
}

// The server's settings are read, overwritten where the cast names an
// existing member, and sent back; any failure here leaves them alone, and
// only settings too deeply nested to be sent back fail the line.
Result<void> XttsEngine::apply_settings(const core::Cast& cast, std::stop_token stop) const {
  auto current = client_->post(launch_.url + "/get_tts_settings", {}, std::nullopt, stop);
  if (!current || !current->success()) return {};
  auto settings = json_body(*current);
  if (!settings) {
    if (nested_too_deeply(settings.error())) return fail(settings.error());
    return {};
  }
  if (settings->is_object()) {
    for (const auto& [key, value] : cast.params) {
      if (auto member = settings->find(key); member != settings->end()) *member = value;
    }
  }
  (void)client_->post(launch_.url + "/set_tts_settings", {}, *settings, stop);
  return {};
}

Result<void> XttsEngine::synthesize(std::string_view text, const core::Cast& cast,
                                    const std::filesystem::path& out_path, std::stop_token stop) {
  if (!synth_lock_.lock(stop)) {
    return fail(fmt::format("{}: ユーザーにより中断されました", launch_.name));
  }
  // adopt_lock hands the ticket already held to a unique_lock, so every return below unlocks it
  // and lets the next ticket be served.
  std::unique_lock held(synth_lock_, std::adopt_lock);

  if (auto applied = apply_settings(cast, stop); !applied) return applied;

  // Language defaults to "ja" unless the cast gives a string language; a non-string value is
  // ignored.
  std::string language = "ja";
  if (auto found = cast.params.find("language"); found != cast.params.end() && found->second.is_string()) {
    language = found->second.get<std::string>();
  }
  nlohmann::json body = {{"language", language}, {"speaker_name", cast.speaker}, {"text", std::string(text)}};
  return post_for_audio("/tts_to_audio/", {}, body, out_path, stop);
}

bool XttsEngine::has_speaker(const core::Cast& cast) {
  // Only a definite Missing is logged. Busy and NoList pass silently, and the answer is true in
  // every case.
  if (find_speaker(cast.speaker) == CachedSpeaker::Missing) {
    log::warn(kTarget, "[{}] 話者 '{}' がキャッシュに見つかりません", launch_.name, cast.speaker);
  }
  return true;
}

}  // namespace krn::engines
