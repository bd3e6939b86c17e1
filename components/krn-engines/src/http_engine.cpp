/*
 * Drives an audio synthesis server over HTTP. start confirms the server through ServerEngine and
 * loads /speakers into a cache that maps each speaker name to ordered (style, id) pairs.
 * synthesize resolves the cast's speaker and style to an id through that cache, fetches a query
 * object from /audio_query, overrides its numeric members from the cast's params and posts it to
 * /synthesis. A failed start leaves its message in startup_error_, and lookups against an empty
 * cache report that message.
 */
#include "krn/engines/http_engine.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "krn/core/log.hpp"

namespace krn::engines {

namespace {

constexpr std::string_view kTarget = "krn_engines::http_engine";

// Appends each element's name and id to styles in first-seen order, and a repeated name updates
// the id in its first slot. Elements without a string name or a non-negative integer id are
// skipped. Example: [{a,3},{b,1},{a,5}] gives [(a,5),(b,1)].
void collect_style_ids(StyleMap& styles, const nlohmann::json& elements) {
  // Where each name sits in styles; the views point into elements.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    auto id = element.find("id");
    if (name == element.end() || !name->is_string()) continue;
    if (id == element.end() || !id->is_number_integer()) continue;
    // A negative signed id is dropped rather than wrapped.
    if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) continue;
    // An id beyond 32 bits keeps its low bits.
    auto value = static_cast<std::uint32_t>(id->get<std::uint64_t>());
    const auto& text = name->get_ref<const std::string&>();
    auto [at, added] = index.try_emplace(text, styles.size());
    if (added) {
      styles.emplace_back(text, value);
    } else {
      styles[at->second].second = value;
    }
  }
}

}  // namespace

HttpEngine::HttpEngine(EngineLaunch launch, std::shared_ptr<const HttpClient> client)
    : ServerEngine(std::move(launch), std::move(client), "/version") {}

// The outcome is also kept in startup_error_ under its mutex. Success clears it, and a failure at
// either step stores the error's one-line text.
Result<void> HttpEngine::start(std::stop_token stop) {
  Result<void> result = ensure_running(stop);
  if (result) {
    log::info(kTarget, "[{}] 接続確認 OK", launch_.name);
    result = load_speakers(stop);
  }
  std::lock_guard lock(startup_error_mutex_);
  if (result) {
    startup_error_.reset();
  } else {
    startup_error_ = result.error().one_line();
  }
  return result;
}

Result<void> HttpEngine::load_speakers(std::stop_token stop) {
  auto response = client_->get(launch_.url + "/speakers", std::move(stop));
  if (!response) return fail(response.error());
  if (!response->success()) {
    return fail(fmt::format("{}: /speakers returned {}", launch_.name, status_text(response->status)));
  }
  auto list = json_array_body(*response);
  if (!list) return fail(list.error());

  SpeakerCache speakers;
  for (const auto& element : *list) {
    std::string name;
    StyleMap styles;
    if (element.is_object()) {
      if (auto found = element.find("name"); found != element.end() && found->is_string()) {
        name = found->get<std::string>();
      }
      if (auto found = element.find("styles"); found != element.end() && found->is_array()) {
        collect_style_ids(styles, *found);
      }
    }
    // A non-object element, or one without a string name, is stored under the empty name. A later
    // speaker with the same name replaces an earlier one.
    speakers.insert_or_assign(std::move(name), std::move(styles));
  }
  log::info(kTarget, "[{}] スピーカーキャッシュを更新しました ({} 話者)", launch_.name,
            store_speakers(std::move(speakers)));
  return {};
}

Result<std::uint32_t> HttpEngine::resolve_style(const core::Cast& cast) {
  return read_speakers([&](const SpeakerCache& speakers) { return resolve_style(speakers, cast); });
}

Result<std::uint32_t> HttpEngine::resolve_style(const SpeakerCache& speakers, const core::Cast& cast) {
  // An empty cache means the speaker list was never loaded. The kept start error, when there is
  // one, explains why, and it is copied out so the lock is not held while the message is built.
  if (speakers.empty()) {
    std::optional<std::string> startup_error;
    {
      std::lock_guard error_lock(startup_error_mutex_);
      startup_error = startup_error_;
    }
    if (startup_error) {
      return fail(fmt::format("{}: エンジンの起動に失敗したため話者 '{}' を解決できません: {}", launch_.name,
                              cast.speaker, *startup_error));
    }
    return fail(fmt::format(
        "{}: 話者一覧を取得できていません（エンジンが起動していない可能性があります）。話者 '{}' を解決できません",
        launch_.name, cast.speaker));
  }
  auto speaker = speakers.find(cast.speaker);
  if (speaker == speakers.end()) {
    return fail(fmt::format("{}: 話者 '{}' がエンジンに見つかりません", launch_.name, cast.speaker));
  }
  // Without a string "style" parameter, ノーマル is requested. Matching is exact and follows list
  // order.
  std::string requested = "ノーマル";
  if (auto style = cast.params.find("style"); style != cast.params.end() && style->second.is_string()) {
    requested = style->second.get<std::string>();
  }
  const StyleMap& styles = speaker->second;
  for (const auto& [style, id] : styles) {
    if (style == requested) return id;
  }
  if (styles.empty()) {
    return fail(fmt::format("{}: 話者 '{}' のスタイル解決失敗（スタイルがありません）", launch_.name, cast.speaker));
  }
  // The first style the server listed: stable from run to run.
  const auto& [fallback, id] = styles.front();
  log::warn(kTarget, "[{}] スタイル '{}' 不明のため '{}' を使用します", launch_.name, requested, fallback);
  return id;
}

Result<void> HttpEngine::synthesize(std::string_view text, const core::Cast& cast,
                                    const std::filesystem::path& out_path, std::stop_token stop) {
  auto style_id = resolve_style(cast);
  if (!style_id) return fail(style_id.error());
  const std::string speaker = std::to_string(*style_id);

  auto query_response = client_->post(launch_.url + "/audio_query", {{"text", std::string(text)}, {"speaker", speaker}},
                                      std::nullopt, stop);
  if (!query_response) return fail(query_response.error());
  // A response whose status arrived but whose body failed, for example by growing too long,
  // carries that failure in body. That failure is returned before the status is judged.
  if (!query_response->body) return fail(query_response->body.error());
  if (!query_response->success()) {
    return fail(fmt::format("{}: audio_query 失敗: {}", launch_.name, status_text(query_response->status)));
  }
  auto query = json_body(*query_response);
  if (!query) return fail(query.error());

  // Only members the query already has are overwritten, and only by numeric params, stored as
  // doubles. A params entry x: 2 turns an existing member x into 2.0, and a string param is
  // ignored.
  if (query->is_object()) {
    for (const auto& [key, value] : cast.params) {
      auto member = query->find(key);
      if (member != query->end() && value.is_number()) *member = value.get<double>();
    }
  }

  return post_for_audio("/synthesis", {{"speaker", speaker}}, *query, out_path, stop);
}

bool HttpEngine::has_speaker(const core::Cast& cast) {
  const CachedSpeaker found = find_speaker(cast.speaker);
  // Busy counts as present, just as Found does. Any other outcome logs an error and returns false.
  if (found == CachedSpeaker::Busy || found == CachedSpeaker::Found) return true;
  log::error(kTarget, "[{}] 話者 '{}' が見つかりません", launch_.name, cast.speaker);
  return false;
}

}  // namespace krn::engines
