/*
 * Decodes UTF-8 strictly to build two helpers: lossy_utf8 copies valid sequences and puts
 * kReplacement in place of each invalid byte, and trim_unicode strips Unicode white space from
 * both ends but stops at invalid bytes. Both rely on sequence_length, which rejects overlong
 * forms, surrogates and values above 0x10FFFF.
 */
#include "krn/video/unicode_text.hpp"

#include <cstdint>

namespace krn::video {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of bytes, 0 when invalid.
size_t sequence_length(std::string_view bytes, std::uint32_t* code) {
  // Reads bytes[0] unchecked, so the view must not be empty; every caller here checks this first.
  auto c = static_cast<unsigned char>(bytes[0]);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t length;
  std::uint32_t min;
  std::uint32_t value;
  // The lead byte fixes the length. For example, C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9, which is at least min 0x80, so the length is 2.
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // C0 80 decodes to 0, below min 0x80, so this overlong form counts as invalid.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character ending text, 0 when there is none.
size_t trailing_space(std::string_view text) {
  // The shorter suffixes of a multi-byte character start with continuation bytes and fail, so the
  // first suffix that decodes to exactly its own length is the last character.
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    std::uint32_t code;
    std::string_view tail = text.substr(text.size() - length);
    if (sequence_length(tail, &code) == length) return is_white_space(code) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::uint32_t code;
    size_t length = sequence_length(bytes, &code);
    // Only one byte is consumed, so a truncated E3 81 gives two replacements.
    if (length == 0) {
      out += kReplacement;
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    std::uint32_t code;
    size_t length = sequence_length(text, &code);
    if (length == 0 || !is_white_space(code)) break;
    text.remove_prefix(length);
  }
  while (size_t length = trailing_space(text)) text.remove_suffix(length);
  return text;
}

}  // namespace krn::video
