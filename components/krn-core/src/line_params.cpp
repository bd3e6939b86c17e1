/*
 * Derives a per-line Cast from a base cast and a map of line parameters. The four placement keys
 * pan, distance, volume and height are added to the cast's own fields. Known engine keys are added
 * to the cast's numeric value or to a fixed base. Any other key replaces the parameter outright,
 * and non-finite engine or other results are stored as JSON null.
 */
#include "krn/core/line_params.hpp"

#include <cmath>
#include <string_view>

namespace krn::core {

namespace {

struct EngineKey {
  std::string_view name;
  double base;
};

// Base used when the cast has no numeric value for the key, e.g. pitch=0.5 on a cast without pitch
// gives 0.0 + 0.5 = 0.5, and speed=0.2 gives 1.2.
constexpr EngineKey engine_keys[] = {
    {"speed", 1.0},       {"pitch", 0.0},           {"speedScale", 1.0},         {"pitchScale", 0.0},
    {"volumeScale", 1.0}, {"intonationScale", 1.0}, {"tempoDynamicsScale", 1.0}, {"temperature", 0.0},
};

const EngineKey* find_engine_key(std::string_view key) {
  for (const auto& entry : engine_keys)
    if (entry.name == key) return &entry;
  return nullptr;
}

nlohmann::json float_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

Cast apply_line_params(const Cast& cast, const std::map<std::string, double>& line_params) {
  Cast out = cast;
  for (const auto& [key, value] : line_params) {
    if (key == "pan") {
      out.pan += value;
    } else if (key == "distance") {
      out.distance += value;
    } else if (key == "volume") {
      out.volume += value;
    } else if (key == "height") {
      out.height_offset += value;
    } else if (const EngineKey* engine_key = find_engine_key(key)) {
      double base = engine_key->base;
      // The base comes from the input cast, and a non-numeric entry there, such as a string, falls
      // back to the table base.
      if (auto it = cast.params.find(key); it != cast.params.end() && it->second.is_number())
        base = it->second.get<double>();
      out.params[key] = float_or_null(base + value);
    } else {
      // Unknown keys overwrite whatever the cast held, including string values, without any
      // addition.
      out.params[key] = float_or_null(value);
    }
  }
  return out;
}

}  // namespace krn::core
