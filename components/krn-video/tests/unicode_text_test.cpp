#include "krn/video/unicode_text.hpp"

#include <gtest/gtest.h>

namespace krn::video {
namespace {

TEST(LossyUtf8, ReplacesInvalidBytesOnly) {
  EXPECT_EQ(lossy_utf8("字幕 ok"), "字幕 ok");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xE5\xAD"), "\uFFFD\uFFFD");     // cut short
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");     // overlong
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(TrimUnicode, StripsEveryWhiteSpaceKind) {
  EXPECT_EQ(trim_unicode(" \t\r\n 1.5 \u3000\u00A0\u2028"), "1.5");
  EXPECT_EQ(trim_unicode("\u3000 \u3000"), "");
  EXPECT_EQ(trim_unicode("名 前"), "名 前");
  // U+200B is no white space; an invalid byte at either end stays.
  EXPECT_EQ(trim_unicode("\u200Bx\xFF "), "\u200Bx\xFF");
}

}  // namespace
}  // namespace krn::video
