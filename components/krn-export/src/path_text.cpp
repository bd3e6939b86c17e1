/*
 * Splits a path into its folder and last name, skipping empty and stray "." elements; a root, "."
 * or ".." leaves the name unset.
 */
#include <vector>

#include "exporter_common.hpp"

namespace krn::exporter {

NameSplit split_file_name(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // "." names nothing, except as the whole start of a relative path.
    if (part == "." && !(parts.empty() && !path.has_root_path())) continue;
    parts.push_back(part);
  }
  NameSplit split;
  if (parts.empty()) return split;
  const std::filesystem::path last = parts.back();
  // A root alone iterates as at most two parts, such as "/" alone or "C:" followed by "/".
  bool is_root =
      path.has_root_path() && parts.size() <= 2 && (last == path.root_directory() || last == path.root_name());
  if (is_root) return split;
  parts.pop_back();
  for (const auto& part : parts) split.parent /= part;
  if (last != "." && last != "..") split.name = last;
  return split;
}

}  // namespace krn::exporter
