/*
 * Checks LogFilter::parse on comma-separated directives: a bare level sets the default, and
 * target=level sets a level for that target and for the targets below it separated by ::. enabled
 * then answers for a level and a target. The longest matching target wins, a later item for the
 * same target replaces an earlier one, and without a bare level every unnamed target is off. parse
 * gives an empty result for any item that is not exactly a level name or target=level.
 */
#include "logging/log_filter.hpp"

#include <gtest/gtest.h>

namespace krn::app {
namespace {

using log::Level;

TEST(LogFilter, MostSpecificMatchingItemDecides) {
  auto filter = LogFilter::parse("warn,krn_engines=debug,krn_engines::http_engine=error,summary=info");
  ASSERT_TRUE(filter);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // krn_engines=debug covers krn_engines::process, but the deeper http_engine item overrides it,
  // so warn fails there while error passes.
  for (const auto& c : std::vector<Case>{
           {Level::warn, "kestrune", true},
           {Level::info, "kestrune", false},
           {Level::debug, "krn_engines::process", true},
           {Level::trace, "krn_engines::process", false},
           {Level::warn, "krn_engines::http_engine", false},
           {Level::error, "krn_engines::http_engine", true},
           {Level::info, "summary", true},
           {Level::debug, "summary", false},
       }) {
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.target << " " << int(c.level);
  }
  // max_level follows the most verbose item, krn_engines=debug, not only the bare warn default.
  EXPECT_EQ(filter->max_level(), 4);
}

TEST(LogFilter, LaterItemForTheSameTargetWins) {
  auto filter = LogFilter::parse("info,runlog=info,runlog=off");
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->enabled(Level::error, "runlog"));
  EXPECT_TRUE(filter->enabled(Level::info, "kestrune"));
}

TEST(LogFilter, TargetsWithoutALevelItemAreDropped) {
  auto filter = LogFilter::parse("summary=info");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::info, "summary"));
  EXPECT_FALSE(filter->enabled(Level::error, "kestrune"));
}

TEST(LogFilter, EmptyItemsAreIgnored) {
  // Empty items are skipped, and an all-empty directive parses to a filter that enables nothing.
  for (const char* text : {"", ",", ",,info,", "info,,"}) {
    EXPECT_TRUE(LogFilter::parse(text)) << text;
  }
  EXPECT_EQ(LogFilter::parse("")->max_level(), 0);
  EXPECT_TRUE(LogFilter::parse(",,info,")->enabled(Level::info, "x"));
}

TEST(LogFilter, LevelNamesInAnyCaseAndOff) {
  EXPECT_TRUE(LogFilter::parse("DEBUG")->enabled(Level::debug, "x"));
  EXPECT_TRUE(LogFilter::parse("Trace")->enabled(Level::trace, "x"));
  EXPECT_FALSE(LogFilter::parse("off")->enabled(Level::error, "x"));
  EXPECT_TRUE(LogFilter::parse("x=off,error")->enabled(Level::error, "y"));
}

TEST(LogFilter, AnythingElseIsRefused) {
  // Spaces anywhere, unknown level names, a missing or extra =, and span or field syntax are all
  // refused.
  for (const char* text : {"verbose", "kestrune", "=info", "kestrune=", "kestrune=loud", "a=b=info", " info", "info ",
                           "kestrune =info", "kestrune[span]=info", "a{b}=info", "3", "info;debug"}) {
    EXPECT_FALSE(LogFilter::parse(text)) << text;
  }
}

}  // namespace
}  // namespace krn::app
