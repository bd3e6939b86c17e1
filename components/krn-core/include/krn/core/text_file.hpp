#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "krn/core/error.hpp"

namespace krn::core {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for messages and logs, through lossy_utf8.
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Double-quoted, with the escapes that a debug print of a string uses:
// controls, separators such as U+0085 and U+2028, format characters and marks.
std::string debug_quoted(std::string_view text);

// The whole file as UTF-8 text: the OS error when it cannot be read,
// "stream did not contain valid UTF-8" when its bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace krn::core
