/*
 * Tests read_number, which turns a whole string into a double or refuses it. The accepted table
 * covers signs, leading and trailing dots, exponents, values that overflow to infinity or
 * underflow to zero, and case-insensitive inf, infinity and nan words. The refused list covers
 * partial forms, digit separators, surrounding spaces, hex, full-width digits, suffixes and nan
 * payloads.
 */
#include "krn/core/number_syntax.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace krn::core {
namespace {

TEST(NumberSyntax, ReadsDecimalFormsAndNumberWords) {
  struct Case {
    const char* text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"0", 0.0},
      {"7", 7.0},
      {"007", 7.0},
      {"+1.5", 1.5},
      {"-2", -2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"-1.5e+2", -150.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0e999999999999999999", 0.0},
      {"1e99999999999999999999", inf},
      {"1.8e308", inf},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
      {"inf", inf},
      {"INF", inf},
      {"-Infinity", -inf},
      {"+iNfInItY", inf},
  };
  for (const Case& c : cases) {
    std::optional<double> value = read_number(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  // Negative zero compares equal to 0.0, so its sign is checked separately with signbit.
  EXPECT_TRUE(std::signbit(*read_number("-0")));
  // NaN never equals itself, so the NaN words are checked with isnan instead of through the table.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    std::optional<double> value = read_number(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
}

TEST(NumberSyntax, RefusesEverythingElse) {
  for (const char* text : {"",      "+",      "-",  ".",    "+.",    "e5",   "1e",    "1e+",  "1 000", "1,000",
                           "1_000", " 1",     "1 ", "0x10", "0X1p3", "１２", "1.2.3", "--1",  "+-1",   "infinit",
                           "infx",  "nan(1)", "in", "1d",   "1f",    "e",    "abc",   "1e5.0"}) {
    EXPECT_FALSE(read_number(text)) << text;
  }
}

}  // namespace
}  // namespace krn::core
