/*
 * Puts a suffix into a path's file name before its last extension, keeping the folder part as it
 * was.
 */
#include "krn/export/numbered_path.hpp"

#include <string>

#include "exporter_common.hpp"

namespace krn::exporter {

std::filesystem::path numbered_path(const std::filesystem::path& path, std::string_view suffix) {
  if (suffix.empty()) return path;

  NameSplit split = split_file_name(path);
  std::string name = split.name ? path_text(*split.name) : std::string();
  size_t dot = name.rfind('.');
  std::string renamed;
  // With no dot, or only a leading one, the suffix goes at the end (".hidden" becomes
  // ".hidden_2"); otherwise "a.b.wav" becomes "a.b_2.wav".
  if (dot == std::string::npos || dot == 0) {
    renamed = name + std::string(suffix);
  } else {
    renamed = name.substr(0, dot) + std::string(suffix) + name.substr(dot);
  }
  return split.parent.empty() ? std::filesystem::path(renamed) : split.parent / renamed;
}

}  // namespace krn::exporter
