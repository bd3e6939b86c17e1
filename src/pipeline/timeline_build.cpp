/*
 * Places processed speech lines on one timeline by walking every scene's items in order and
 * advancing a single cursor in milliseconds. Lines are found in results by their scene and item
 * index, and a line with no entry adds no time. Directives either move the cursor (pauses,
 * paragraphs) or add markers and audio cues without moving it. A simultaneous group starts the
 * lines that follow it at one base time. The gap after a line is the cast pause when its role
 * differs from the previously placed line, and the sentence pause otherwise.
 */
#include "timeline_build.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "krn/core/log.hpp"
#include "logging/log_targets.hpp"

namespace krn::app {

namespace {

void push_line(core::Timeline& timeline, const SpeechItem& item, double start_ms) {
  timeline.push_audio(item.out_path, item.duration_ms, start_ms, item.speech_text, item.display_text, item.cast.role);
}

}  // namespace

// A missing key or a non-numeric value yields 0, so a line without "delay" starts exactly at the
// cursor.
double line_delay_ms(const core::Cast& cast) {
  auto it = cast.params.find("delay");
  return it != cast.params.end() && it->second.is_number() ? it->second.get<double>() : 0.0;
}

core::Timeline build_timeline(const std::vector<core::Scene>& scenes, const std::map<LineKey, SpeechItem>& results) {
  // With no scenes the loop below never runs, so the default settings only keep the initialiser
  // valid.
  const core::PauseSettings pauses = scenes.empty() ? core::PauseSettings{} : scenes.front().pauses;
  core::Timeline timeline;
  // Empty at the start and after breaks, so the first line of a chain always gets the sentence
  // pause.
  std::optional<std::string> previous_role;

  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& items = scenes[i].items;
    log::info(kAppTarget, "--- Timeline Build: {} ---", scenes[i].settings.name);
    std::size_t j = 0;
    while (j < items.size()) {
      if (const auto* directive = std::get_if<core::Directive>(&items[j])) {
        if (const auto* group = std::get_if<core::Simultaneous>(directive)) {
          // Members start together at the cursor; directives among them are not run.
          const double base = timeline.cursor_ms;
          std::optional<double> latest_end;
          // Clamps the group to the items that remain: a count of 3 at j = 8 of 10 items gives
          // members = 1, so only one line is grouped.
          const std::size_t members = items.size() - j - 1;
          const std::size_t count = group->count < members ? static_cast<std::size_t>(group->count) : members;
          for (std::size_t k = 1; k <= count; ++k) {
            auto it = results.find(LineKey{i, j + k});
            if (it == results.end()) continue;
            const double delay = line_delay_ms(it->second.cast);
            push_line(timeline, it->second, base + delay);
            // Ends are measured from base and include the delay. Delays 0 and 500 with durations
            // 2000 and 1000 give ends 2000 and 1500, so the cursor moves to base + 2000 +
            // sentence. If no member has a result, the cursor stays put.
            const double end = delay + it->second.duration_ms;
            latest_end = latest_end ? std::max(*latest_end, end) : end;
          }
          if (latest_end) timeline.cursor_ms = base + *latest_end + pauses.sentence;
          previous_role.reset();
          // Skips the directive and its members, so the members are not placed a second time as
          // ordinary lines.
          j += count + 1;
          continue;
        }
        // Only Pause and Paragraph move the cursor; BGM and sound-effect cues are added without
        // advancing it.
        std::visit(
            [&](const auto& d) {
              using D = std::decay_t<decltype(d)>;
              if constexpr (std::is_same_v<D, core::Pause>) {
                timeline.cursor_ms += d.ms;
              } else if constexpr (std::is_same_v<D, core::Paragraph>) {
                timeline.push_paragraph(d.name);
                timeline.cursor_ms += pauses.paragraph;
              } else if constexpr (std::is_same_v<D, core::BgmStart>) {
                timeline.push_bgm_start(d.path);
              } else if constexpr (std::is_same_v<D, core::BgmStop>) {
                timeline.push_bgm_stop();
              } else if constexpr (std::is_same_v<D, core::Se>) {
                timeline.push_se(d.path);
              }
            },
            *directive);
        ++j;
        continue;
      }

      auto it = results.find(LineKey{i, j});
      if (it == results.end()) {
        // A skipped or dropped line takes no time but breaks the role chain.
        previous_role.reset();
        ++j;
        continue;
      }
      const SpeechItem& item = it->second;
      // The delay shifts the start but not the cursor. With cursor 1000, delay 200, duration 3000
      // and a cast pause of 600, the line starts at 1200 and the cursor moves to 4600, so the
      // delay eats into the following pause.
      push_line(timeline, item, timeline.cursor_ms + line_delay_ms(item.cast));
      const bool role_changed = previous_role && *previous_role != item.cast.role;
      timeline.cursor_ms += item.duration_ms + (role_changed ? pauses.cast : pauses.sentence);
      previous_role = item.cast.role;
      ++j;
    }
  }
  return timeline;
}

}  // namespace krn::app
