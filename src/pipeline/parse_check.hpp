#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "krn/core/script.hpp"

namespace krn::app {

// One parsed script that will run as a project.
struct ScriptEntry {
  std::filesystem::path script;
  std::vector<core::Scene> scenes;
  std::vector<core::ParseWarning> warnings;  // always empty in strict mode
};

// One script that failed, for the batch summary.
struct ScriptFailure {
  std::filesystem::path script;
  std::string message;  // one line
};

// "N行目: text".
std::string format_parse_warning(const core::ParseWarning& warning);

// Parses every script with a fresh parser. Scripts that cannot be parsed fail;
// in strict mode so do scripts with warnings. Both lists keep the input order.
std::pair<std::vector<ScriptEntry>, std::vector<ScriptFailure>> parse_scripts_checked(
    const std::vector<std::filesystem::path>& scripts, bool strict);

}  // namespace krn::app
