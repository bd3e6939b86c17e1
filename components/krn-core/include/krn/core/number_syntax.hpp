#pragma once

#include <optional>
#include <string_view>

namespace krn::core {

// A decimal number of a script value, the whole text: optional sign, digits
// with an optional point (at least one digit), optional exponent; or the
// words inf, infinity and nan in any case with an optional sign. Too large a
// value gives an infinity. Anything else (inner spaces, hex, full-width
// digits) is not a number.
std::optional<double> read_number(std::string_view text);

}  // namespace krn::core
