#include "krn/export/numbered_path.hpp"

#include <string>

namespace krn::exporter {

std::filesystem::path numbered_path(const std::filesystem::path& path, std::string_view suffix) {
  if (suffix.empty()) return path;

  std::string name = path.filename().string();
  std::string renamed;
  size_t dot = name.rfind('.');
  if (name == "..") {
    // A path ending in ".." has no file name: the stem is empty.
    renamed = std::string(suffix);
  } else if (dot == std::string::npos || dot == 0) {
    renamed = name + std::string(suffix);
  } else {
    renamed = name.substr(0, dot) + std::string(suffix) + name.substr(dot);
  }

  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(renamed) : parent / renamed;
}

}  // namespace krn::exporter
