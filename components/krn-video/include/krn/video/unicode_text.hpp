#pragma once

#include <string>
#include <string_view>

namespace krn::video {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace krn::video
