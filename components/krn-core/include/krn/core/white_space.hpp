#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// White space of script lines: every character with the Unicode White_Space
// property, the ideographic space U+3000 included; U+FEFF is not white space.
namespace krn::core {

// Byte length of the white-space character that starts `text`, 0 when none.
std::size_t white_space_prefix(std::string_view text);

std::string_view trim_white_space(std::string_view text);

// The text before the first white-space character and the text after it;
// no second part when the text holds no white space.
std::pair<std::string_view, std::optional<std::string_view>> split_at_white_space(std::string_view text);

// The non-empty runs between white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace krn::core
