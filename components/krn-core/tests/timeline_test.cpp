/*
 * Pins the numeric value and name of each EventType, which must stay one byte wide, and shows that
 * each push appends exactly one event stamped from the current cursor while leaving the cursor
 * itself unchanged.
 */
#include "krn/core/timeline.hpp"

#include <gtest/gtest.h>

namespace krn::core {
namespace {

TEST(Timeline, EventTypeValuesAndNames) {
  struct Case {
    EventType type;
    int value;
    std::string_view name;
  };
  const Case cases[] = {{EventType::Audio, 0, "audio"},
                        {EventType::BgmStart, 1, "bgm_start"},
                        {EventType::BgmStop, 2, "bgm_stop"},
                        {EventType::Se, 3, "se"},
                        {EventType::Paragraph, 4, "paragraph"}};
  static_assert(sizeof(EventType) == 1);
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value);
    EXPECT_EQ(event_type_name(c.type), c.name);
  }
}

TEST(Timeline, PushesAppendOneEventEachAndLeaveTheCursor) {
  Timeline timeline;
  EXPECT_EQ(timeline.cursor_ms, 0.0);
  timeline.cursor_ms = 1000.0;
  timeline.push_bgm_start("bgm/theme.wav");
  timeline.push_se("");
  timeline.push_paragraph(std::nullopt);
  // Unlike the other pushes, an audio push takes its two numbers from its arguments rather than
  // from the 1000 ms cursor.
  timeline.push_audio("out/001.wav", 1234.5, 400.0, "ちゃ", "お茶", "先生");
  timeline.push_paragraph("導入");
  timeline.push_bgm_stop();
  EXPECT_EQ(timeline.cursor_ms, 1000.0);

  // The two numbers come after the five text fields: every non-audio event has the cursor, 1000.0,
  // then 0.0, while the audio event has 400.0 then 1234.5, its arguments in swapped order.
  // Paragraph events also carry their marker text and, when named, the name.
  TimelineEvent bgm_start{"bgm/theme.wav", {}, {}, {}, {}, 1000.0, 0.0, EventType::BgmStart};
  TimelineEvent se{"", {}, {}, {}, {}, 1000.0, 0.0, EventType::Se};
  TimelineEvent unnamed{{}, {}, "[PARAGRAPH]", {}, {}, 1000.0, 0.0, EventType::Paragraph};
  TimelineEvent audio{"out/001.wav", "ちゃ", "お茶", "先生", {}, 400.0, 1234.5, EventType::Audio};
  TimelineEvent named{{}, {}, "[PARAGRAPH 導入]", {}, "導入", 1000.0, 0.0, EventType::Paragraph};
  TimelineEvent bgm_stop{{}, {}, {}, {}, {}, 1000.0, 0.0, EventType::BgmStop};
  EXPECT_EQ(timeline.events, (std::vector<TimelineEvent>{bgm_start, se, unnamed, audio, named, bgm_stop}));
}

// An unnamed paragraph gets the bare marker; a name goes inside the brackets after one space.
TEST(Timeline, ParagraphMarkerText) {
  EXPECT_EQ(paragraph_marker(std::nullopt), "[PARAGRAPH]");
  EXPECT_EQ(paragraph_marker("導入"), "[PARAGRAPH 導入]");
}

}  // namespace
}  // namespace krn::core
