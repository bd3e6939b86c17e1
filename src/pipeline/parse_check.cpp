/*
 * Parses each script path and sorts it into a runnable entry or a failure for the batch summary.
 */
#include "parse_check.hpp"

#include <fmt/format.h>

#include "krn/core/log.hpp"
#include "krn/core/parser.hpp"
#include "krn/core/text_file.hpp"
#include "logging/log_targets.hpp"

namespace krn::app {

std::string format_parse_warning(const core::ParseWarning& warning) {
  return fmt::format("{}行目: {}", warning.line, warning.message);
}

std::pair<std::vector<ScriptEntry>, std::vector<ScriptFailure>> parse_scripts_checked(
    const std::vector<std::filesystem::path>& scripts, bool strict) {
  std::vector<ScriptEntry> entries;
  std::vector<ScriptFailure> failures;
  for (const auto& script : scripts) {
    // A fresh parser per script keeps one script's warnings out of the next.
    core::Parser parser;
    auto scenes = parser.parse_file(script);
    if (!scenes) {
      const std::string error = scenes.error().one_line();
      log::error(kAppTarget, "パース失敗 {}: {}", core::path_text(script), error);
      failures.push_back({script, fmt::format("パース失敗: {}", error)});
      continue;
    }
    if (strict && !parser.warnings.empty()) {
      // All warnings go into one line, joined with " / ", so the failure message stays
      // single-line.
      std::string joined;
      for (const auto& warning : parser.warnings) {
        if (!joined.empty()) joined += " / ";
        joined += format_parse_warning(warning);
      }
      log::error(kAppTarget, "パース警告があるため失敗として扱います（警告を承知で続行するには --no-strict） {}: {}",
                 script.native(), joined);
      failures.push_back({script, fmt::format("strict: パース警告あり ({})", joined)});
      continue;
    }
    // Outside strict mode the warnings travel with the entry.
    entries.push_back({script, std::move(*scenes), parser.warnings});
  }
  return {std::move(entries), std::move(failures)};
}

}  // namespace krn::app
