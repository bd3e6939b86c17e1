/*
 * Checks error chaining and its two renderings, the OS error text, and f64_text's number
 * formatting against fixed expected strings.
 */
#include "krn/core/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "krn/core/number.hpp"

namespace krn {
namespace {

TEST(Error, OneLineJoinsMessageAndCauses) {
  // Each wrap puts the new text on top and pushes the previous message into the causes, so three
  // messages leave two causes, listed outermost first.
  Error error = Error("inner").wrap("middle").wrap("outer");
  EXPECT_EQ(error.message(), "outer");
  ASSERT_EQ(error.causes().size(), 2u);
  EXPECT_EQ(error.one_line(), "outer: middle: inner");
  EXPECT_EQ(Error("alone").one_line(), "alone");
}

TEST(Error, ReportLayouts) {
  EXPECT_EQ(error_report(Error("boom")), "Error: boom\n");
  // With one cause the report indents it four spaces with no index. With several, each gets "0: "
  // or "1: ", and a continuation line lines up under its text seven spaces in (four plus the three
  // of "1: ").
  EXPECT_EQ(error_report(Error("cause\nsecond line").wrap("top")),
            "Error: top\n\nCaused by:\n    cause\n    second line\n");
  EXPECT_EQ(error_report(Error("c2\nmore").wrap("c1").wrap("top")),
            "Error: top\n\nCaused by:\n    0: c1\n    1: c2\n       more\n");
}

TEST(Error, OsErrorText) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

TEST(Number, F64Text) {
  struct Case {
    double value;
    std::string text;
  };
  // Expected texts never use exponent notation: 1e20 prints all 21 digits, 1.5e-7 prints in full,
  // and negative zero keeps its sign.
  const Case cases[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {-30.0, "-30"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {1.0 / 0.0, "inf"},
      {-1.0 / 0.0, "-inf"},
      {0.0 / 0.0, "NaN"},
      {1e301, "1" + std::string(301, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace krn
