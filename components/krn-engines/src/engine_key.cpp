/*
 * Builds the file-name-safe key for an engine from its name and URL: the sanitized name, an
 * underscore, then the URL's port. Sanitizing keeps ASCII letters and digits and turns each other
 * character, a whole UTF-8 sequence included, into one "_".
 */
#include "krn/engines/engine_key.hpp"

namespace krn::engines {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string sanitize_key_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_ascii_alnum(text[i])) {
      out += text[i];
    } else {
      out += '_';
      // One "_" per character: skip the rest of a multi-byte sequence.
      auto lead = static_cast<unsigned char>(text[i]);
      int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      // Stops at the first byte that is not a continuation, so a truncated or stray sequence never
      // swallows a following character.
      for (; more > 0 && i + 1 < text.size() && is_utf8_continuation(text[i + 1]); --more) ++i;
    }
  }
  return out;
}

std::string engine_key(std::string_view name, std::string_view url) {
  std::string port;
  if (size_t colon = url.rfind(':'); colon != std::string_view::npos) {
    size_t end = colon + 1;
    while (end < url.size() && is_ascii_digit(url[end])) ++end;
    port = url.substr(colon + 1, end - colon - 1);
  }
  if (port.empty()) port = sanitize_key_part(url);
  return sanitize_key_part(name) + "_" + port;
}

}  // namespace krn::engines
