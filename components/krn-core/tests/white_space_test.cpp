/*
 * Checks Unicode-aware trimming and splitting of UTF-8 text: which characters count as white
 * space, and how runs of them divide words.
 */
#include "krn/core/white_space.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace krn::core {
namespace {

TEST(WhiteSpace, TrimsEveryWhiteSpaceCharacterButNotTheByteOrderMark) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f a b \t", "a b"},
      {"\u3000台詞\u3000", "台詞"},
      {"\u0085\u00A0\u1680x\u2000\u200A\u2028\u2029\u202F\u205F", "x"},
      {"\uFEFF@cast", "\uFEFF@cast"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\u3000\u3000", ""},
      {"あ", "あ"},  // E3 81 82 shares its lead byte with U+3000
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(WhiteSpace, SplitsAtRunsAndAtTheFirstCharacter) {
  EXPECT_EQ(split_white_space("a\u3000b\t\t c \u3000"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \u3000 ").empty());

  // Only the first white-space character ends the key, so after a full-width space the rest keeps
  // the following ASCII space, giving " 700".
  auto [key, rest] = split_at_white_space("sentence\u3000 700");
  EXPECT_EQ(key, "sentence");
  EXPECT_EQ(rest, " 700");
  // Text without any white space is all key, and the rest comes back empty.
  auto [word, none] = split_at_white_space("sentence");
  EXPECT_EQ(word, "sentence");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace krn::core
