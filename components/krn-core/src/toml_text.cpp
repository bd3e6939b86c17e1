/*
 * Produces the text pieces of configuration error reports from toml++ data: debug-quoted strings,
 * float and date-time texts, the word naming a found value, a table's entries in file order, and a
 * positioned report quoting the source line under a caret marker. Both the escaping in
 * debug_quoted and the line measuring in position_report walk UTF-8 one code point at a time with
 * next_code_point, so marker columns and widths count characters rather than bytes. found_word
 * builds on debug_quoted and float_text, and entries_in_file_order lets callers visit keys in
 * written rather than sorted order.
 */
#include "toml_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "krn/core/number.hpp"
#include "krn/core/text_file.hpp"

namespace krn::core::toml_text {
namespace {

// Decodes one code point of valid UTF-8 at text[i] and moves i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
  // three, otherwise four.
  int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as a single byte, so the reads below never
  // run past the end.
  if (i + static_cast<size_t>(length) > text.size()) length = 1;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t code = length == 1 ? c : c & (0xFF >> (length + 1));
  // Each continuation byte adds its low six bits; for C3 A9, 0x03 shifted by six is 0xC0, and
  // or-ing in 0x29 gives U+00E9.
  for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<size_t>(length);
  return code;
}

// Number of code points, the unit in which position_report compares columns with the quoted line.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

// Characters that a debug print escapes: controls, format and private-use
// characters, separators other than the space, and combining marks, which
// would otherwise merge with the quote or the character before them.
bool escaped_in_debug(std::string_view character, char32_t code) {
  // Compiled once, on first use; FullMatch against the bytes of one character asks whether that
  // character belongs to any listed category.
  static const RE2 unprintable(R"([\p{Cc}\p{Cf}\p{Co}\p{Zl}\p{Zp}\p{Zs}\p{Mn}\p{Me}])");
  // Grapheme extenders that are not marks.
  static constexpr std::pair<char32_t, char32_t> other_extend[] = {
      {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
      {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},
      {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},   {0x1B35, 0x1B35},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},
      {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD}, {0x115AF, 0x115AF},
      {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172}};
  // Ranges are inclusive; a hit here escapes the character without consulting the regex.
  for (auto [low, high] : other_extend)
    if (code >= low && code <= high) return true;
  return RE2::FullMatch(re2::StringPiece(character.data(), character.size()), unprintable);
}

}  // namespace

}  // namespace krn::core::toml_text

namespace krn::core {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // start keeps the character's first byte, because next_code_point moves i past it.
    size_t start = i;
    char32_t code = toml_text::next_code_point(text, i);
    switch (code) {
      case U'\0':
        out += "\\0";
        // continue goes on to the next character, so these six never reach the general check
        // below.
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    // ASCII is settled without the regex: only controls below 0x20 and DEL are escaped, so the
    // plain space stays as it is even though it is a separator.
    bool escape =
        code < 0x80 ? code < 0x20 || code == 0x7F : toml_text::escaped_in_debug(text.substr(start, i - start), code);
    if (escape)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    else
      out.append(text, start, i - start);
  }
  return out + "\"";
}

}  // namespace krn::core

namespace krn::core::toml_text {

std::string float_text(double value) {
  std::string text = f64_text(value);
  // Only finite values get the suffix, so a text with no '.' such as 48000 gains .0, while inf and
  // NaN are left as f64_text wrote them.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

std::string date_time_text(const toml::node& node) {
  // Zero-padded as a TOML file writes it: four digits of year, two each of month and day.
  auto date = [](const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); };
  auto time = [](const toml::time& t) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
      // Nanoseconds are padded to nine digits and their trailing zeros dropped: 250000000 gives
      // 25, so a time written with .250 comes back as .25.
      std::string fraction = fmt::format("{:09}", t.nanosecond);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += "." + fraction;
    }
    return out;
  };
  // Local date, local time and date-time are tried in turn; each as_ accessor yields null for a
  // node of another type.
  if (auto d = node.as_date()) return date(d->get());
  if (auto t = node.as_time()) return time(t->get());
  if (auto dt = node.as_date_time()) {
    const toml::date_time& value = dt->get();
    std::string out = date(value.date) + "T" + time(value.time);
    // Without an offset the date-time is local and the text ends after the time.
    if (value.offset) {
      int minutes = value.offset->minutes;
      // A zero offset is written as Z rather than +00:00.
      if (minutes == 0) return out + "Z";
      char sign = minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      // The offset is split into hours and minutes with its sign in front: -330 minutes gives
      // -05:30.
      out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
    return out;
  }
  // Any node that is not a date or time gives the empty string.
  return {};
}

std::string found_word(const toml::node& node) {
  // Strings are debug-quoted and other scalars shown in backticks, matching the wording of the
  // mapping error messages.
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables, inline tables and date-times
      return "map";
  }
}

// The pointers refer into table and stay valid only while it is alive and unchanged.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  // Orders by the line, then the column, where each key starts; stable_sort keeps the table's own
  // order for equal positions.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  return entries;
}

std::string position_report(std::string_view text, const toml::source_region& where, std::string_view message) {
  const toml::source_position& begin = where.begin;
  // A zero line or column marks an unknown place, so no header or quoted line is built.
  if (begin.line == 0 || begin.column == 0) return std::string(message);

  std::string_view line;
  size_t start = 0;
  // Steps past begin.line - 1 newlines to reach the line's first byte; if the text has fewer
  // lines, start becomes npos and line stays empty.
  for (toml::source_index n = 1; n < begin.line && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= text.size()) {
    // With no further newline, find gives npos and substr takes the rest of the text.
    line = text.substr(start, text.find('\n', start) - start);
    // A CRLF file keeps its carriage return out of the quoted line.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }

  // The marker covers the region as far as it lies on this line.
  size_t column = begin.column;
  size_t line_chars = char_count(line);
  size_t width = 1;
  // A region on one line is marked over its own width, columns 15 to 18 giving three carets; one
  // running onto later lines is marked to the end of this line, so column 25 on a 27-character
  // line gives three.
  if (where.end.line == begin.line && where.end.column > begin.column)
    width = where.end.column - begin.column;
  else if (where.end.line > begin.line && line_chars >= column)
    width = line_chars - column + 1;
  // Never past the line's end; when the column lies beyond the line, as on an empty line, the
  // width is left as computed.
  if (line_chars >= column) width = std::min(width, line_chars - column + 1);
  // At least one caret, even for an empty region.
  width = std::max<size_t>(width, 1);

  std::string number = std::to_string(begin.line);
  std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", begin.line, begin.column,
                     gutter, number, line, gutter, std::string(column, ' '), std::string(width, '^'), message);
}

}  // namespace krn::core::toml_text
