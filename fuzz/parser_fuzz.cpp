// Any bytes as a script: the parser must warn, never crash or throw, and the
// per-line fold must accept every dialogue it produces.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "krn/core/line_params.hpp"
#include "krn/core/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  krn::core::Parser parser;
  std::vector<krn::core::Scene> scenes = parser.parse(text);
  std::vector<krn::core::ParseWarning> warnings = parser.warnings;
  // A second parse with the same parser starts from a clean state.
  if (parser.parse(text) != scenes || parser.warnings != warnings) __builtin_trap();
  for (const krn::core::Scene& scene : scenes) {
    for (const krn::core::ScriptItem& item : scene.items) {
      const auto* dialogue = std::get_if<krn::core::Dialogue>(&item);
      if (!dialogue) continue;
      // Every spoken role is in its scene's table.
      const krn::core::Cast& cast = scene.casts.at(dialogue->role);
      krn::core::Cast line_cast = krn::core::apply_line_params(cast, dialogue->params);
      (void)nlohmann::json(line_cast.params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return 0;
}
