#pragma once

#include <string>

namespace krn {

// A 64-bit float as messages print it: the shortest decimal that reads back
// as the same value, never with an exponent, whole values without ".0"
// (2, 0.1, 100000000000000000000, -0, inf, -inf, NaN).
std::string f64_text(double value);

}  // namespace krn
