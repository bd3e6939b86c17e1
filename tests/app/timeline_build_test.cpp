/*
 * Tests build_timeline's placement of voice lines and directives, and collect_speech_items'
 * numbering and output paths. The helpers make scenes whose only casts are A and B. processed
 * fills the results as the line tasks would, giving every collected item one duration and optional
 * cast params. starts lists each event's start. The expected numbers trace a 500 ms sentence
 * pause, a 300 ms pause after a line whose role differs from the line before, and rules for
 * groups, delays and directives.
 */
#include "pipeline/timeline_build.hpp"

#include <gtest/gtest.h>

#include "pipeline/speech_items.hpp"

namespace krn::app {
namespace {

core::Dialogue line(const std::string& role) {
  core::Dialogue d;
  d.role = role;
  d.speech_text = role + "の台詞";
  d.display_text = d.speech_text;
  return d;
}

core::Cast cast(const std::string& role) {
  core::Cast c;
  c.role = role;
  c.speaker = "話者";
  c.engine = "voicevox";
  c.params["style"] = "";
  return c;
}

core::Scene scene(std::vector<core::ScriptItem> items) {
  core::Scene s;
  s.items = std::move(items);
  // Only A and B have casts, so a line of any other role, such as X, gets no speech item and
  // places no event.
  s.casts = {{"A", cast("A")}, {"B", cast("B")}};
  return s;
}

// Results as the line tasks would leave them: every item of Phase 1, with a duration.
std::map<LineKey, SpeechItem> processed(const std::vector<core::Scene>& scenes, double duration_ms,
                                        std::map<std::string, double> params = {}) {
  std::map<LineKey, SpeechItem> results;
  // Results are keyed by each item's LineKey, a scene index and an item index. For example, {0, 3}
  // is the fourth script item of the first scene.
  for (auto& item : collect_speech_items(scenes, "audio")) {
    item.duration_ms = duration_ms;
    // Params given here override the item's cast params, as the delay test does with delay -200.
    for (const auto& [k, v] : params) item.cast.params[k] = v;
    results.emplace(item.key, std::move(item));
  }
  return results;
}

std::vector<double> starts(const core::Timeline& timeline) {
  std::vector<double> out;
  for (const auto& e : timeline.events) out.push_back(e.start_ms);
  return out;
}

TEST(TimelineBuild, PauseFollowsRoleChange) {
  std::vector<core::Scene> scenes{scene({line("A"), line("A"), line("B"), line("B")})};
  auto timeline = build_timeline(scenes, processed(scenes, 1000));
  // After A 500, after A 500, after B 300, after B 500.
  EXPECT_EQ(starts(timeline), (std::vector<double>{0, 1500, 3000, 4300}));
  // Each line lasts 1000 ms. The first B follows an A, so its pause is 300: it ends at 4000 and
  // the next B starts at 4300. The last B ends at 5300, and its 500 ms pause leaves the cursor at
  // 5800.
  EXPECT_DOUBLE_EQ(timeline.cursor_ms, 5800);
  EXPECT_EQ(timeline.events[2].cast, "B");
  // The third event uses the third voice file, voice_0003, under the folder given to
  // collect_speech_items.
  EXPECT_EQ(timeline.events[2].path, std::filesystem::path("audio/voice_0003.wav"));
}

TEST(TimelineBuild, DirectivesKeepTheRoleChainAndMissingLinesBreakIt) {
  std::vector<core::Scene> scenes{scene({line("A"), core::Directive{core::Pause{100}},
                                         core::Directive{core::Paragraph{"導入"}}, line("B"), line("X"), line("A")})};
  auto results = processed(scenes, 1000);
  auto timeline = build_timeline(scenes, results);
  // There are four events: A, the paragraph, B and the last A. The pause directive and the line of
  // X place none.
  ASSERT_EQ(timeline.events.size(), 4u);
  // A at 0, cursor 1500 (sentence), +100 pause, paragraph at 1600, +1500.
  EXPECT_EQ(timeline.events[1].event_type, core::EventType::Paragraph);
  EXPECT_EQ(timeline.events[1].display_text, "[PARAGRAPH 導入]");
  // B after A: cast pause; the unknown X breaks the chain, so A gets the sentence pause.
  EXPECT_EQ(starts(timeline), (std::vector<double>{0, 1600, 3100, 4400}));
  EXPECT_DOUBLE_EQ(timeline.cursor_ms, 4400 + 1000 + 500);
}

TEST(TimelineBuild, DelayMovesTheStartButNotTheCursor) {
  std::vector<core::Scene> scenes{scene({line("A")})};
  auto timeline = build_timeline(scenes, processed(scenes, 1000, {{"delay", -200}}));
  // The -200 ms delay moves only this event's start. The cursor still advances from 0 by the 1000
  // ms line and the 500 ms pause.
  EXPECT_EQ(starts(timeline), (std::vector<double>{-200}));
  EXPECT_DOUBLE_EQ(timeline.cursor_ms, 1500);
}

TEST(TimelineBuild, GroupStartsTogetherAndEndsAtTheLatestEnd) {
  std::vector<core::Scene> scenes{scene(
      {core::Directive{core::Pause{1000}}, core::Directive{core::Simultaneous{2}}, line("A"), line("B"), line("B")})};
  auto results = processed(scenes, 0);
  results.at({0, 2}).duration_ms = 2000;
  results.at({0, 3}).duration_ms = 1000;
  results.at({0, 3}).cast.params["delay"] = 500.0;
  results.at({0, 4}).duration_ms = 1000;
  auto timeline = build_timeline(scenes, results);
  // Simultaneous{2} takes the next two lines. A starts at the cursor, 1000, and ends at 3000. B
  // starts at 1000 + 500 delay and ends at 2500. The group therefore ends at 3000, and with the
  // 500 ms pause the third line starts at 3500.
  EXPECT_EQ(starts(timeline), (std::vector<double>{1000, 1500, 3500}));
  // After the group the role chain is broken: the last B gets the sentence pause.
  EXPECT_DOUBLE_EQ(timeline.cursor_ms, 3500 + 1000 + 500);
}

TEST(TimelineBuild, GroupEdgeCases) {
  struct Case {
    const char* name;
    std::vector<core::ScriptItem> items;
    std::vector<double> starts;
    double cursor;
  };
  // Each case uses 1000 ms lines. A count past the remaining items groups what is left: both lines
  // start at 0, and the cursor is the latest end plus 500. A group that holds only the pause
  // directive does not apply its 700 ms.
  const Case cases[] = {
      {"count 0 places nothing", {core::Directive{core::Simultaneous{0}}, line("A")}, {0}, 1500},
      {"count past the end", {core::Directive{core::Simultaneous{99}}, line("A"), line("B")}, {0, 0}, 1500},
      {"only directives: cursor stays, directives not run",
       {core::Directive{core::Simultaneous{1}}, core::Directive{core::Pause{700}}, line("A")},
       {0},
       1500},
  };
  for (const auto& c : cases) {
    std::vector<core::Scene> scenes{scene(c.items)};
    auto timeline = build_timeline(scenes, processed(scenes, 1000));
    EXPECT_EQ(starts(timeline), c.starts) << c.name;
    EXPECT_DOUBLE_EQ(timeline.cursor_ms, c.cursor) << c.name;
  }
}

TEST(TimelineBuild, FirstScenePausesServeTheWholeScript) {
  std::vector<core::Scene> scenes{scene({line("A")}), scene({line("A")})};
  scenes[0].pauses.sentence = 100;
  scenes[1].pauses.sentence = 9000;
  // Both scenes use the first scene's 100 ms sentence pause, so the second A starts at 1000 + 100,
  // and the second scene's 9000 is never applied.
  auto timeline = build_timeline(scenes, processed(scenes, 1000));
  EXPECT_EQ(starts(timeline), (std::vector<double>{0, 1100}));
  EXPECT_DOUBLE_EQ(timeline.cursor_ms, 2200);
}

TEST(SpeechItems, NumberingSkipsUnknownRolesAndFailureSummary) {
  std::vector<core::Scene> scenes{scene({line("A"), line("X"), core::Directive{core::BgmStop{}}, line("B")})};
  auto items = collect_speech_items(scenes, "out/audio");
  ASSERT_EQ(items.size(), 2u);
  // B is the fourth script item, key {0, 3}, but only the second speech item, because X gets none.
  // So its voice is voice_0002, and its raw file sits beside it.
  EXPECT_EQ(items[1].key, (LineKey{0, 3}));
  EXPECT_EQ(items[1].out_path, std::filesystem::path("out/audio/voice_0002.wav"));
  EXPECT_EQ(items[1].raw_path, std::filesystem::path("out/audio/voice_0002_raw.wav"));
  // Numbers wider than four digits are written in full.
  EXPECT_EQ(voice_file_name(12345), "voice_12345.wav");
  // The last output path is the joined dialogue file in the given project folder.
  EXPECT_EQ(collect_output_paths(items, "out").back(), std::filesystem::path("out/full_dialogue.wav"));
  // The arguments are the total, failed and succeeded counts, in that order.
  EXPECT_EQ(failure_summary(10, 2, 8), "10件中2件の音声生成に失敗しました（成功8件）。詳細はログを参照してください。");
}

}  // namespace
}  // namespace krn::app
