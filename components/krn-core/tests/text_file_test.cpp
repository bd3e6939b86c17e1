/*
 * Checks the UTF-8 helpers and the file reader: strict validation, which accepts a leading byte
 * order mark, lossy repair, which swaps each maximal invalid sequence for U+FFFD, and
 * read_text_file, whose errors carry fixed messages ending in "(os error N)".
 */
#include "krn/core/text_file.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::core {
namespace {

TEST(Utf8, AcceptsAndRefuses) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("abc \xE3\x80\x80 \xF0\x9F\x8E\xB5"));
  EXPECT_TRUE(
      is_valid_utf8("\xEF\xBB\xBF"
                    "bom"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE3\x80"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(lossy_utf8("字幕 ok"), "字幕 ok");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  // A valid lead byte followed by too few continuation bytes forms one maximal sequence, so a
  // single U+FFFD stands for both bytes.
  EXPECT_EQ(lossy_utf8("\xE5\xAD"), "\uFFFD");                  // cut short: one sequence
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong: two bytes, neither a start
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(ReadTextFile, ErrorsAndContent) {
  const test::TempDir temp("krn_text_file");
  const std::filesystem::path& dir = temp.path();
  // Binary mode writes the bytes exactly as given, with no newline translation, so the invalid
  // byte in bad.txt reaches the reader unchanged.
  std::ofstream(dir / "ok.txt", std::ios::binary) << "こんにちは\n";
  std::ofstream(dir / "bad.txt", std::ios::binary) << "a\xFF";

  EXPECT_EQ(read_text_file(dir / "ok.txt").value(), "こんにちは\n");
  EXPECT_EQ(read_text_file(dir / "bad.txt").error().message(), "stream did not contain valid UTF-8");
  // A missing file and a directory both fail with the operating-system message and its errno
  // value; a directory is refused rather than read as empty text.
  EXPECT_EQ(read_text_file(dir / "missing.txt").error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(dir).error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace krn::core
