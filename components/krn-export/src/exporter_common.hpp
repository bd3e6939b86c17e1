#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "krn/core/error.hpp"
#include "krn/core/text_file.hpp"
#include "krn/export/exporter.hpp"

// What the four exporters share: their log target, text forms of paths,
// number conversions and file writing.
namespace krn::exporter {

extern const std::string_view log_target;

using core::lossy_utf8;
using core::path_text;

// A path's file name and the folder above it. A root, "." or a path ending
// in ".." has no file name; trailing separators and "." are not names.
struct NameSplit {
  std::filesystem::path parent;
  std::optional<std::filesystem::path> name;
};
NameSplit split_file_name(const std::filesystem::path& path);

// Whether the file's metadata can be read.
bool file_exists(const std::filesystem::path& path);

// Truncated toward zero; negative or NaN gives 0, too large the maximum.
std::uint64_t saturating_u64(double value);

// Replaces the file with the bytes once they are all written; a failed
// write leaves the old file, or none.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates output_dir/timeline and returns the numbered path of the file there.
Result<std::filesystem::path> timeline_output(const Exporter& exporter, std::string_view file, std::string_view suffix);

}  // namespace krn::exporter
