/*
 * Turns parsed scenes into the list of lines to synthesise and names the files each will produce.
 * collect_speech_items walks every scene's items in order and keeps only dialogue whose role has
 * an entry in that scene's cast table. It numbers the kept lines from 1 across the whole project,
 * and that number gives each line's output and raw file names. Each item records its scene and
 * item index as a LineKey, so results can be matched back to the script later.
 * collect_output_paths adds the fixed timeline and mix names to the items' outputs, and
 * failure_summary formats the count of failed lines for the user.
 */
#include "speech_items.hpp"

#include <fmt/format.h>

#include "krn/core/line_params.hpp"
#include "krn/core/log.hpp"
#include "logging/log_targets.hpp"

namespace krn::app {

namespace {

// The search resumes after the inserted text, so a replacement containing the searched text is not
// expanded again; "voice_0003.wav" becomes "voice_0003_raw.wav".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// {:04} is a minimum width, so numbers above 9999 just grow: 12345 gives "voice_12345.wav".
std::string voice_file_name(std::size_t number) { return fmt::format("voice_{:04}.wav", number); }

std::vector<SpeechItem> collect_speech_items(const std::vector<core::Scene>& scenes,
                                             const std::filesystem::path& audio_dir) {
  std::vector<SpeechItem> items;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& scene = scenes[i];
    for (std::size_t j = 0; j < scene.items.size(); ++j) {
      const auto* line = std::get_if<core::Dialogue>(&scene.items[j]);
      if (!line) continue;
      auto cast = scene.casts.find(line->role);
      if (cast == scene.casts.end()) {
        log::warn(kAppTarget, "キャスト '{}' が未定義です。スキップします。", line->role);
        continue;
      }
      // The number comes from the kept items, not the item index, so skipped roles leave no gaps:
      // the third kept line is voice_0003.wav even if earlier lines were skipped.
      const std::string voice_name = voice_file_name(items.size() + 1);
      SpeechItem item;
      item.key = LineKey{i, j};
      // Each item carries its own copy of the cast with this line's params applied; line_delay_ms
      // later reads its "delay" from there.
      item.cast = core::apply_line_params(cast->second, line->params);
      item.settings = line->settings;
      item.speech_text = line->speech_text;
      item.display_text = line->display_text;
      // The raw file sits beside the final one and shares its number.
      item.raw_path = audio_dir / replace_all(voice_name, ".wav", "_raw.wav");
      item.out_path = audio_dir / voice_name;
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::vector<std::filesystem::path> collect_output_paths(const std::vector<SpeechItem>& items,
                                                        const std::filesystem::path& output_dir) {
  std::vector<std::filesystem::path> paths;
  // Four fixed files follow the per-line outputs.
  paths.reserve(items.size() + 4);
  for (const auto& item : items) paths.push_back(item.out_path);
  paths.push_back(output_dir / "timeline" / "subtitles.srt");
  paths.push_back(output_dir / "timeline" / "timeline.fcpxml");
  paths.push_back(output_dir / "timeline" / "timeline.json");
  paths.push_back(output_dir / "full_dialogue.wav");
  return paths;
}

std::string failure_summary(std::size_t total, std::size_t dropped, std::size_t succeeded) {
  return fmt::format("{}件中{}件の音声生成に失敗しました（成功{}件）。詳細はログを参照してください。", total, dropped,
                     succeeded);
}

}  // namespace krn::app
