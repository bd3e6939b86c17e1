/*
 * Formats doubles as plain decimal text without an exponent, using the shortest digits that read
 * back to the same value. shortest_digits splits the scientific output of to_chars into a sign,
 * significant digits and a decimal exponent, and f64_text places the decimal point from those
 * parts.
 */
#include "krn/core/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace krn {

ShortestDigits shortest_digits(double finite_value) {
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buffer[64];
  // Without a precision argument to_chars yields the shortest round-trip form, and 64 bytes is
  // more than any double's scientific text needs.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, finite_value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));

  ShortestDigits out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  out.exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Zero gets exponent 0 so it prints as "0"; -0.0 keeps negative set and prints as "-0".
  if (out.digits == "0") out.exponent = 0;
  return out;
}

std::string f64_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  auto [negative, digits, exponent] = shortest_digits(value);
  std::string out = negative ? "-" : "";
  // The decimal point sits after digit number (exponent + 1).
  int point = exponent + 1;
  int count = static_cast<int>(digits.size());
  // Examples: 0.00125 has digits 125 and exponent -3, so point is -2 and the text is 0.00125;
  // 1.5e3 has digits 15 and point 4, giving 1500; 12.5 has digits 125 and point 2, giving 12.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace krn
