/*
 * Parses a number from text: an optional sign, then inf, infinity or nan in any letter case, or a
 * plain decimal with an optional fraction and exponent. check_decimal enforces that grammar and
 * estimates the size of the value before from_chars converts it. This lets an out-of-range result
 * become infinity or zero instead of a failure.
 */
#include "krn/core/number_syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace krn::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether the text is a decimal form, and the power of ten just above its
// first significant digit, which tells an overflow from an underflow.
struct Shape {
  bool valid = false;
  bool nonzero = false;
  long long magnitude = 0;
};

Shape check_decimal(std::string_view s) {
  Shape shape;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  long long first_significant = 0;  // power of ten of the first nonzero digit
  bool seen_nonzero = false;
  while (i < s.size() && is_digit(s[i])) {
    // Counts integer digits from the first nonzero one, so "0450" gives 3, meaning the value lies
    // below 10^3.
    if (s[i] != '0' && !seen_nonzero) seen_nonzero = true, first_significant = 0;
    if (seen_nonzero) ++first_significant;
    ++int_digits, ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long position = 0;
    while (i < s.size() && is_digit(s[i])) {
      --position;
      // A first nonzero fraction digit at position -k gives -k + 1, e.g. "0.005" gives -2, meaning
      // the value lies below 10^-2.
      if (s[i] != '0' && !seen_nonzero) seen_nonzero = true, first_significant = position + 1;
      ++frac_digits, ++i;
    }
  }
  // At least one digit is needed on either side of the point, so "." and ".e5" fail while "5." and
  // ".5" pass.
  if (int_digits + frac_digits == 0) return shape;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Accumulation stops once the exponent reaches a billion, which keeps the later sum with
      // first_significant from overflowing while staying far outside any double's range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++exp_digits, ++i;
    }
    if (exp_digits == 0) return shape;
    if (negative) exponent = -exponent;
  }
  // Any trailing character, white space included, makes the text invalid.
  if (i != s.size()) return shape;
  shape.valid = true;
  shape.nonzero = seen_nonzero;
  shape.magnitude = first_significant + exponent;
  return shape;
}

}  // namespace

std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // Only one sign is stripped, so "+-5" fails check_decimal. The sign is applied again at the end,
  // so "-0" yields negative zero.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (equals_ascii_lower(body, "inf") || equals_ascii_lower(body, "infinity")) return negative ? -inf : inf;
  if (equals_ascii_lower(body, "nan")) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  Shape shape = check_decimal(body);
  if (!shape.valid) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the largest float becomes infinite, below the smallest zero.
    value = shape.nonzero && shape.magnitude > 0 ? inf : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace krn::core
