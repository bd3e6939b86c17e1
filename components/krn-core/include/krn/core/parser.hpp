#pragma once

#include <cstdint>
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
// One parser may parse several texts; each parse starts from a reset.
class Parser {
 public:
  Parser() = default;

  // Fails only when the file cannot be read as UTF-8 text.
  Result<std::vector<Scene>> parse_file(const std::filesystem::path& path);
  std::vector<Scene> parse(std::string_view text);

  std::vector<ParseWarning> warnings;  // of the last parse

 private:
  enum class Section : std::uint8_t { none, cast, pause, asset, scene, script };

  void reset();
  void push_warning(std::string message);
  void handle_header(std::string_view line);
  void handle_scene_line(std::string_view line);
  void handle_pause_line(std::string_view line);
  void handle_asset_line(std::string_view line);
  void handle_cast_definition(std::string_view line);
  void handle_cast_description(std::string_view line);
  void handle_script_line(std::string_view line);
  void handle_directive(std::string_view line);
  void handle_dialogue(std::string_view line);
  void close_cast_block();
  void finish_scene();
  std::string resolve_asset_file(const std::string& dir_key, std::string_view label, std::string_view file);
  std::optional<double> take_number_param(JsonObject& params, const std::string& key);

  std::vector<std::string> description_lines_;
  std::optional<std::string> open_cast_;
  std::map<std::string, Cast> casts_;
  std::map<std::string, std::string> assets_;
  PauseSettings pauses_;

  // State of the parse in progress.
  Section section_ = Section::none;
  std::optional<Scene> open_scene_;
  std::vector<Scene> scenes_;
  std::uint64_t line_number_ = 0;
};

}  // namespace krn::core
