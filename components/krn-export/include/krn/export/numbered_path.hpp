#pragma once

#include <filesystem>
#include <string_view>

namespace krn::exporter {

// The file of an output set: the suffix ("" or "_N") goes between the file
// stem and the extension, which follows the name's last dot. A name whose only
// dot is its first character has no extension; a path without a file name
// (a root, or one ending in "..") gets the suffix alone as its name. The new
// name is UTF-8, bytes that are not replaced by U+FFFD.
std::filesystem::path numbered_path(const std::filesystem::path& path, std::string_view suffix);

}  // namespace krn::exporter
