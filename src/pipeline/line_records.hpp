#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "krn/core/script.hpp"

namespace krn::app {

// Where a spoken line stands in the script: scene, then item (directives counted).
struct LineKey {
  std::size_t scene_index = 0;
  std::size_t line_index = 0;

  auto operator<=>(const LineKey&) const = default;
};

struct SpeechItem {
  LineKey key;
  core::Cast cast;  // the line's own copy, its parameters folded in
  core::SceneSettings settings;
  std::string speech_text;
  std::string display_text;
  std::filesystem::path raw_path;
  std::filesystem::path out_path;
  double duration_ms = 0.0;
};

struct PhaseStarted {
  std::string name;  // "準備", "合成", "タイムライン", "書き出し"
};
struct Progress {
  std::size_t done = 0;
  std::size_t total = 0;
};
struct Finished {};
using StatusMessage = std::variant<PhaseStarted, Progress, Finished>;

// The sending end of a caller's status channel; must be thread-safe.
using StatusSender = std::function<void(const StatusMessage&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline void send_status(const std::optional<StatusSender>& sender, const StatusMessage& message) {
  if (sender && *sender) (*sender)(message);
}

inline bool is_cancelled(const std::optional<CancelFlag>& flag) { return flag && *flag && (*flag)->load(); }

}  // namespace krn::app
