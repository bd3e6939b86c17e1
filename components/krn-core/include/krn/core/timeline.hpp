#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The project's event list that the pipeline fills and the exporters read.
namespace krn::core {

enum class EventType : std::uint8_t { Audio = 0, BgmStart = 1, BgmStop = 2, Se = 3, Paragraph = 4 };

// The name an event type has in files: "audio", "bgm_start", ...
std::string_view event_type_name(EventType type);

struct TimelineEvent {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> text;
  std::optional<std::string> display_text;
  std::optional<std::string> cast;
  std::optional<std::string> name;
  double start_ms = 0.0;
  double duration_ms = 0.0;
  EventType event_type = EventType::Audio;

  bool operator==(const TimelineEvent&) const = default;
};

// "[PARAGRAPH]" or "[PARAGRAPH name]".
std::string paragraph_marker(const std::optional<std::string>& name);

// Marker pushes stamp the event at cursor_ms; no push moves the cursor.
struct Timeline {
  std::vector<TimelineEvent> events;
  double cursor_ms = 0.0;

  void push_audio(std::filesystem::path path, double duration_ms, double start_ms, std::string text,
                  std::string display_text, std::string cast);
  void push_bgm_start(std::filesystem::path path);
  void push_bgm_stop();
  void push_se(std::filesystem::path path);
  void push_paragraph(std::optional<std::string> name);

 private:
  // An event of zero length at the cursor.
  TimelineEvent marker(EventType type, std::optional<std::filesystem::path> path) const;
};

}  // namespace krn::core
