/*
 * Tests parse_scripts_checked, which parses each script in order and splits the results into two
 * lists. Entries hold the script path, its scenes and any parse warnings; failures hold the path
 * and a message. In strict mode a script with warnings becomes a failure whose message joins its
 * warnings as format_parse_warning renders them, and otherwise the warnings stay on the entry.
 * Failures are logged on the kestrune target, which Capture records as target|message through the
 * process-wide subscriber that the fixture installs and removes.
 */
#include "pipeline/parse_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "krn/core/log.hpp"
#include "krn/core/parser.hpp"

namespace krn::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Lines 6 and 9 name an undefined cast.
constexpr const char* kWithWarnings =
    "@cast\n"
    "A:話者A:ノーマル,voicevox\n"
    "\n"
    "@scene\n"
    "@script\n"
    "B: 一\n"
    "A: 二\n"
    "A: 三\n"
    "C: 四\n";
constexpr const char* kClean =
    "@cast\n"
    "A:話者A:ノーマル,voicevox\n"
    "\n"
    "@scene\n"
    "@script\n"
    "A: こんにちは\n";

class Capture : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    lines.push_back(std::string(event.target) + "|" + std::string(event.message));
  }
  std::vector<std::string> lines;
};

class ParseCheck : public ::testing::Test {
 protected:
  ParseCheck() {
    test::write_file(dir_ / "warn.txt", kWithWarnings);
    test::write_file(dir_ / "clean.txt", kClean);
    // bad.txt holds bytes the parser rejects as invalid UTF-8; the scripts are listed warn, bad,
    // clean to check that input order is kept.
    test::write_file(dir_ / "bad.txt", "@script\n\xff\xfe\n");
    scripts_ = {dir_ / "warn.txt", dir_ / "bad.txt", dir_ / "clean.txt"};
    log::set_subscriber(capture_);
  }
  ~ParseCheck() override { log::set_subscriber(nullptr); }

  // The warning texts the parser gives the script, rendered.
  std::string joined_warnings() {
    // Parses warn.txt directly, so the expected texts come from the parser itself instead of being
    // written out here.
    core::Parser parser;
    EXPECT_TRUE(parser.parse_file(dir_ / "warn.txt"));
    EXPECT_EQ(parser.warnings.size(), 2u);
    return format_parse_warning(parser.warnings.at(0)) + " / " + format_parse_warning(parser.warnings.at(1));
  }

  test::TempDir dir_;
  std::vector<fs::path> scripts_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST(FormatParseWarning, LineAndText) {
  EXPECT_EQ(format_parse_warning({"キャスト「B」が未定義です", 3}), "3行目: キャスト「B」が未定義です");
}

TEST_F(ParseCheck, StrictFailsScriptsWithWarnings) {
  const std::string joined = joined_warnings();
  EXPECT_THAT(joined, ::testing::MatchesRegex("6行目: .* / 9行目: .*"));
  // Drops anything logged while joined_warnings was parsing, so only the lines of the checked run
  // are compared.
  capture_->lines.clear();

  auto [entries, failures] = parse_scripts_checked(scripts_, true);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].script, dir_ / "clean.txt");
  EXPECT_EQ(entries[0].scenes.size(), 1u);
  EXPECT_TRUE(entries[0].warnings.empty());

  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].script, dir_ / "warn.txt");
  // The strict message wraps both warnings joined with " / "; failures keep input order, warn
  // before bad.
  EXPECT_EQ(failures[0].message, "strict: パース警告あり (" + joined + ")");
  EXPECT_EQ(failures[1].script, dir_ / "bad.txt");
  EXPECT_EQ(failures[1].message, "パース失敗: stream did not contain valid UTF-8");

  EXPECT_THAT(
      capture_->lines,
      ElementsAre("kestrune|パース警告があるため失敗として扱います（警告を承知で続行するには --no-strict） " +
                      (dir_ / "warn.txt").string() + ": " + joined,
                  "kestrune|パース失敗 " + (dir_ / "bad.txt").string() + ": stream did not contain valid UTF-8"));
}

TEST_F(ParseCheck, NonStrictKeepsWarningsWithTheEntry) {
  auto [entries, failures] = parse_scripts_checked(scripts_, false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].script, dir_ / "warn.txt");
  ASSERT_EQ(entries[0].warnings.size(), 2u);
  EXPECT_EQ(entries[0].warnings[0].line, 6u);
  EXPECT_EQ(entries[0].warnings[1].line, 9u);
  EXPECT_EQ(entries[1].script, dir_ / "clean.txt");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].script, dir_ / "bad.txt");
  // Only the parse failure is logged; warnings are logged when the project starts.
  EXPECT_THAT(capture_->lines, ElementsAre(::testing::StartsWith("kestrune|パース失敗 ")));
}

TEST_F(ParseCheck, UnreadableScriptFailsWithTheSystemError) {
  // A missing file is a failure, not an exception, and its message carries errno 2 from the failed
  // read.
  auto [entries, failures] = parse_scripts_checked({dir_ / "gone.txt"}, true);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0].message, ::testing::StartsWith("パース失敗: "));
  EXPECT_THAT(failures[0].message, ::testing::HasSubstr("(os error 2)"));
}

}  // namespace
}  // namespace krn::app
