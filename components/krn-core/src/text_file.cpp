/*
 * Reads whole files as bytes and checks or repairs UTF-8. read_text_file applies the strict
 * is_valid_utf8 check and fails on any bad sequence. lossy_utf8 instead writes U+FFFD for each bad
 * or cut-off sequence and keeps the rest.
 */
#include "krn/core/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace krn::core {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t min;
    std::uint32_t code;
    // Lead byte 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four; a bare continuation
    // byte or 0xF8 and above fails.
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of input is invalid.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the first continuation byte,
    // which excludes overlong forms, surrogates and code points past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0, C1, continuation bytes and F5 and above keep length 0, so each becomes one replacement
    // and advances one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    }
    size_t end = i + 1;
    bool valid = length != 0;
    for (size_t k = 1; valid && k < length; ++k, ++end) {
      if (end >= bytes.size()) {
        valid = false;
        break;
      }
      auto next = static_cast<unsigned char>(bytes[end]);
      // E.g. E2 82 41: 82 passes, 41 fails, so E2 82 becomes one replacement and 41 is then copied
      // as "A".
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) valid = false;
      if (!valid) break;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      // One replacement for the longest start of a sequence that could have been valid.
      out.append(replacement);
    }
    // On success end is i + length. On failure it stops at the first bad byte, which is read again
    // as a new lead.
    i = end;
  }
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // On glibc the "e" mode flag opens the file close-on-exec.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!file) return fail(os_error(errno));

  std::string text;
  char buffer[65536];
  for (;;) {
    size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    // A short read ends the loop, and ferror separates a read error from the end of the file.
    if (got < sizeof buffer) {
      // Reading a folder fails here with EISDIR.
      if (std::ferror(file.get())) return fail(os_error(errno));
      break;
    }
  }
  // A leading UTF-8 byte order mark passes this check and stays in the returned text.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace krn::core
