/*
 * Recognises Unicode White_Space in UTF-8 text, both the ASCII characters and the multi-byte forms
 * in the table, and uses it to trim text and split it into words. white_space_prefix and
 * white_space_suffix measure one white-space character at the start or end, in bytes, and the
 * trimming and splitting functions are loops over them. The texts returned are views into the
 * argument.
 */
#include "krn/core/white_space.hpp"

namespace krn::core {

namespace {

// The UTF-8 forms of the White_Space characters above U+007F.
constexpr std::string_view multi_byte_spaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The space plus the controls from tab through carriage return, 9 to 13.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A lead byte never occurs inside another character, so matching the encoded
// forms at either end of valid UTF-8 finds exactly the white-space characters.
std::size_t white_space_suffix(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (std::string_view space : multi_byte_spaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  unsigned char lead = static_cast<unsigned char>(text.front());
  // Every multi-byte entry starts with one of these four lead bytes, so other text is turned away
  // without scanning the table.
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
  for (std::string_view space : multi_byte_spaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::pair<std::string_view, std::optional<std::string_view>> split_at_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the first white-space character is dropped, so "a  b" gives "a" and " b"; with none,
    // the second part is empty.
    if (std::size_t n = white_space_prefix(text.substr(i))) return {text.substr(0, i), text.substr(i + n)};
  }
  return {text, std::nullopt};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_prefix(text.substr(i))) {
      // A run of white space yields no empty words, and white space at either end adds none.
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace krn::core
