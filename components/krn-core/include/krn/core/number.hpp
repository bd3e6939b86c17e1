#pragma once

#include <string>

namespace krn {

// The shortest round-trip decimal of a finite value: value = 0.digits × 10^(exponent + 1),
// digits without trailing zeros ("0" for zero, with exponent 0).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double finite_value);

// A 64-bit float as messages print it: the shortest decimal that reads back
// as the same value, never with an exponent, whole values without ".0"
// (2, 0.1, 100000000000000000000, -0, inf, -inf, NaN).
std::string f64_text(double value);

}  // namespace krn
