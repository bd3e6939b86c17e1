#include <vector>

#include "exporter_common.hpp"

namespace krn::exporter {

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
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) valid = false;
      if (!valid) break;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      // One replacement for the longest start of a sequence that could have been valid.
      out.append(replacement);
    }
    i = end;
  }
  return out;
}

NameSplit split_file_name(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // "." names nothing, except as the whole start of a relative path.
    if (part == "." && !(parts.empty() && !path.has_root_path())) continue;
    parts.push_back(part);
  }
  NameSplit split;
  if (parts.empty()) return split;
  const std::filesystem::path last = parts.back();
  bool is_root = path.has_root_path() && parts.size() <= 2 &&
                 (last == path.root_directory() || last == path.root_name());
  if (is_root) return split;
  parts.pop_back();
  for (const auto& part : parts) split.parent /= part;
  if (last != "." && last != "..") split.name = last;
  return split;
}

}  // namespace krn::exporter
