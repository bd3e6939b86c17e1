#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krn/core/error.hpp"
#include "krn/core/script.hpp"

namespace krn::core {

// Turns script text into scenes. Bad lines become warnings, never failures.
class Parser {
 public:
  Parser() = default;

  // Fails only when the file cannot be read as UTF-8 text.
  Result<std::vector<Scene>> parse_file(const std::filesystem::path& path);
  std::vector<Scene> parse(std::string_view text);

  std::vector<ParseWarning> warnings;  // of the last parse

 private:
  std::vector<std::string> description_lines_;
  std::optional<std::string> open_cast_;
  std::map<std::string, Cast> casts_;
  std::map<std::string, std::string> assets_;
  PauseSettings pauses_;
};

}  // namespace krn::core
