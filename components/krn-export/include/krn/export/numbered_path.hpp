#pragma once

#include <filesystem>
#include <string_view>

namespace krn::exporter {

// The file of an output set: the suffix ("" or "_N") goes between the file
// stem and the extension, which follows the name's last dot. A name whose only
// dot is its first character, and "..", have no extension.
std::filesystem::path numbered_path(const std::filesystem::path& path, std::string_view suffix);

}  // namespace krn::exporter
