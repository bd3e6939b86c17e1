#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace krn::audio {

// Truncates toward zero; negative or NaN gives 0, too large the maximum.
template <class Count = std::size_t>
Count saturating_count(double value) {
  if (!(value > 0.0)) return 0;
  constexpr auto max = std::numeric_limits<Count>::max();
  // 2^64 and 2^63 are exact doubles, so the comparison is exact.
  if (value >= static_cast<double>(max)) return max;
  return static_cast<Count>(value);
}

// The same for a signed count: negative values keep their sign.
inline std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace krn::audio
