/*
 * Builds a Timeline as an ordered list of events. Audio events carry their own start time and
 * duration. BGM, sound effect and paragraph markers are stamped with the timeline's current
 * cursor_ms, so a caller must move the cursor before pushing a marker. Paragraph events also get a
 * display text built from their optional name.
 */
#include "krn/core/timeline.hpp"

#include <utility>

namespace krn::core {

std::string_view event_type_name(EventType type) {
  switch (type) {
    case EventType::Audio:
      return "audio";
    case EventType::BgmStart:
      return "bgm_start";
    case EventType::BgmStop:
      return "bgm_stop";
    case EventType::Se:
      return "se";
    case EventType::Paragraph:
      return "paragraph";
  }
  // Reached only for a value outside the listed enumerators, which falls back to "audio".
  return "audio";
}

std::string paragraph_marker(const std::optional<std::string>& name) {
  // E.g. "intro" gives "[PARAGRAPH intro]", and no name gives "[PARAGRAPH]".
  return name ? "[PARAGRAPH " + *name + "]" : "[PARAGRAPH]";
}

TimelineEvent Timeline::marker(EventType type, std::optional<std::filesystem::path> path) const {
  TimelineEvent event;
  event.event_type = type;
  event.path = std::move(path);
  // Markers take the cursor position; push_audio does not read cursor_ms and uses the start given
  // by the caller.
  event.start_ms = cursor_ms;
  return event;
}

void Timeline::push_audio(std::filesystem::path path, double duration_ms, double start_ms, std::string text,
                          std::string display_text, std::string cast) {
  TimelineEvent event;
  event.event_type = EventType::Audio;
  event.path = std::move(path);
  event.start_ms = start_ms;
  event.duration_ms = duration_ms;
  event.text = std::move(text);
  event.display_text = std::move(display_text);
  event.cast = std::move(cast);
  events.push_back(std::move(event));
}

void Timeline::push_bgm_start(std::filesystem::path path) {
  events.push_back(marker(EventType::BgmStart, std::move(path)));
}

void Timeline::push_bgm_stop() { events.push_back(marker(EventType::BgmStop, std::nullopt)); }

void Timeline::push_se(std::filesystem::path path) { events.push_back(marker(EventType::Se, std::move(path))); }

void Timeline::push_paragraph(std::optional<std::string> name) {
  TimelineEvent event = marker(EventType::Paragraph, std::nullopt);
  // The name is kept both inside the marker text and as its own field.
  event.display_text = paragraph_marker(name);
  event.name = std::move(name);
  events.push_back(std::move(event));
}

}  // namespace krn::core
