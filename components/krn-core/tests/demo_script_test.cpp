/*
 * Parses the bundled demo script from the source tree and checks its overall shape. It expects one
 * scene, three casts all on the voicevox engine and no warnings. It also expects at least a
 * minimum number of dialogue lines, ruby readings, pauses and paragraphs, and exactly one
 * simultaneous group.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "krn/core/parser.hpp"

namespace krn::core {
namespace {

TEST(DemoScript, ParsesWithoutWarnings) {
  Parser parser;
  auto scenes = parser.parse_file(std::string(KRN_SOURCE_DIR) + "/examples/demo/demo.txt");
  ASSERT_TRUE(scenes) << scenes.error().one_line();
  // googletest streams the failure message only when the check fails, so front() is reached only
  // when warnings holds an entry.
  EXPECT_TRUE(parser.warnings.empty()) << parser.warnings.front().line << ": " << parser.warnings.front().message;
  ASSERT_EQ(scenes->size(), 1u);
  const Scene& scene = scenes->front();
  EXPECT_EQ(scene.casts.size(), 3u);
  for (const auto& [role, cast] : scene.casts) EXPECT_EQ(cast.engine, "voicevox") << role;

  int dialogues = 0, groups = 0, paragraphs = 0, pauses = 0, ruby = 0;
  for (const ScriptItem& item : scene.items) {
    if (const auto* dialogue = std::get_if<Dialogue>(&item)) {
      ++dialogues;
      // A ruby reading is counted by its effect: the spoken text differs from the displayed text.
      if (dialogue->speech_text != dialogue->display_text) ++ruby;
    } else {
      const Directive& directive = std::get<Directive>(item);
      groups += std::holds_alternative<Simultaneous>(directive);
      paragraphs += std::holds_alternative<Paragraph>(directive);
      pauses += std::holds_alternative<Pause>(directive);
    }
  }
  EXPECT_GE(dialogues, 6);
  EXPECT_EQ(groups, 1);
  EXPECT_GE(paragraphs, 1);
  EXPECT_GE(pauses, 1);
  EXPECT_GE(ruby, 1);
}

}  // namespace
}  // namespace krn::core
