/*
 * Declares the records that a parsed script becomes. Each Scene holds its settings, its casts by
 * name, its pause settings and an ordered list of items, and each item is either a spoken Dialogue
 * or a Directive variant. Every record compares with a defaulted ==, so two whole parses can be
 * compared member by member.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The records one script file is parsed into.
namespace krn::core {

using JsonObject = nlohmann::json::object_t;

struct SceneSettings {
  std::optional<double> room_size;
  std::optional<double> reverb_wet;
  std::optional<double> room_w;
  std::optional<double> room_d;
  std::optional<double> room_h;
  std::optional<double> listener_dx;
  std::optional<double> listener_dy;
  std::optional<double> listener_z;
  std::string name;
  std::optional<std::string> text;

  bool operator==(const SceneSettings&) const = default;
};

// The plain fields start at pan 0, distance 1, volume 1 and height offset 0, so a default-built
// Cast has these values.
struct Cast {
  std::string role;
  std::string speaker;
  std::string engine;
  JsonObject params;  // always holds "style"
  std::optional<std::string> description;
  double pan = 0.0;
  double distance = 1.0;
  double volume = 1.0;
  std::optional<double> height;
  double height_offset = 0.0;

  bool operator==(const Cast&) const = default;
};

// Each spoken line holds its own SceneSettings value rather than a reference into its Scene.
struct Dialogue {
  SceneSettings settings;
  std::string role;
  std::string speech_text;
  std::string display_text;
  std::map<std::string, double> params;  // every value finite

  bool operator==(const Dialogue&) const = default;
};

struct Pause {
  double ms = 0.0;
  bool operator==(const Pause&) const = default;
};
struct Paragraph {
  std::optional<std::string> name;
  bool operator==(const Paragraph&) const = default;
};
struct BgmStart {
  std::string path;
  bool operator==(const BgmStart&) const = default;
};
struct BgmStop {
  bool operator==(const BgmStop&) const = default;
};
struct Se {
  std::string path;
  bool operator==(const Se&) const = default;
};
struct Simultaneous {
  std::uint64_t count = 0;
  bool operator==(const Simultaneous&) const = default;
};

// The kind number of a directive is its position in this variant.
using Directive = std::variant<Pause, Paragraph, BgmStart, BgmStop, Se, Simultaneous>;

using ScriptItem = std::variant<Dialogue, Directive>;

struct PauseSettings {
  double sentence = 500.0;
  double cast = 300.0;
  double paragraph = 1500.0;

  bool operator==(const PauseSettings&) const = default;
};

// items keep script order. casts is a std::map, so it iterates in key order, not in the order the
// casts were defined.
struct Scene {
  SceneSettings settings;
  std::vector<ScriptItem> items;
  std::map<std::string, Cast> casts;
  PauseSettings pauses;

  bool operator==(const Scene&) const = default;
};

struct ParseWarning {
  std::string message;
  std::uint64_t line = 0;

  bool operator==(const ParseWarning&) const = default;
};

}  // namespace krn::core
