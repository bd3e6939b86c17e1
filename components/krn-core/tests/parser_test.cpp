/*
 * Exercises Parser. parse turns script text into Scene values, each holding its cast table, scene
 * and pause settings and script items, and records one-based line numbers in ParseWarning entries
 * in parser.warnings. parse_file does the same from disk and returns read failures as errors.
 * Tests build text with script, compare whole results and rebuild each warning's exact text
 * through the builders below. check_script_cases prepends a fixed header so script-section cases
 * share line numbering, and TempDir supplies real files for asset lookup.
 */
#include "krn/core/parser.hpp"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::core {

// Readable failure output for the records under test.
void PrintTo(const Dialogue& d, std::ostream* os) {
  *os << "Dialogue{role=" << d.role << " speech=" << d.speech_text << " display=" << d.display_text << " params={";
  // Params print as key=value, each followed by a comma; the settings show only by their name.
  for (const auto& [key, value] : d.params) *os << key << "=" << value << ",";
  *os << "} scene=" << d.settings.name << "}";
}
// These overloads live in krn::core, not the anonymous namespace, so googletest finds them by
// argument-dependent lookup for the types they print.
void PrintTo(const Pause& p, std::ostream* os) { *os << "Pause{" << p.ms << "}"; }
void PrintTo(const Paragraph& p, std::ostream* os) { *os << "Paragraph{" << (p.name ? *p.name : "<none>") << "}"; }
void PrintTo(const BgmStart& b, std::ostream* os) { *os << "BgmStart{" << b.path << "}"; }
void PrintTo(const BgmStop&, std::ostream* os) { *os << "BgmStop{}"; }
void PrintTo(const Se& s, std::ostream* os) { *os << "Se{" << s.path << "}"; }
void PrintTo(const Simultaneous& s, std::ostream* os) { *os << "Simultaneous{" << s.count << "}"; }
void PrintTo(const ParseWarning& w, std::ostream* os) { *os << w.line << ": " << w.message; }

namespace {

// Warnings compare as whole strings, so these builders must match the parser's messages character
// for character, full-width brackets included.
const std::string not_finite = "の値が有限の数値ではありません（このパラメータは無視されます）";

std::string warn_not_finite(const std::string& key) { return "パラメータ「" + key + "」" + not_finite; }
std::string warn_not_number(const std::string& key, const std::string& json) {
  return "パラメータ「" + key + "」の値が数値ではありません（既定値を使います）: " + json;
}
std::string warn_bad_cast_line(const std::string& line) {
  return "キャスト定義行の書式（役名:話者名:style,エンジン名,...）になっていません（この行は無視されます）: " + line;
}
std::string warn_cast_like(const std::string& line) {
  return "キャスト定義行に見える行が自由記述として読み込まれました。前のキャスト定義との間に空行がないか確認してくださ"
         "い: " +
         line;
}
// hint adds the second clause, expected when the role itself holds a full-width colon.
std::string warn_undefined(const std::string& role, bool hint = false) {
  return "キャスト「" + role + "」が未定義です（この行は無視されます）" +
         (hint ? "（役名の区切りが全角「：」になっていないか確認してください）" : "");
}
const std::string warn_full_width_colon =
    "行に全角「：」が使われています。役名の区切りは半角「:」です（この行は無視されます）";
const std::string warn_full_width_bar =
    "台詞に全角「｜」が含まれます。ルビの区切りは半角「|」です（全角は区切りとして扱われません）";
std::string warn_missing(const std::string& label, const std::string& path) {
  return label + "ファイルが見つかりません（音声に含まれません）: " + path;
}
std::string warn_bracket(const std::string& name) {
  return "#paragraph の名称に「]」は使えません（名称なしとして扱います）: " + name;
}
std::string warn_file_char(const std::string& name) {
  return "#paragraph の名称にファイル名として使えない文字が含まれます（素材の自動検索が失敗します）: " + name;
}

Dialogue line(std::string role, std::string speech, std::string display = {},
              std::map<std::string, double> params = {}) {
  Dialogue d;
  d.role = std::move(role);
  // display is set before speech is moved from; an empty display means the same text is shown and
  // spoken.
  d.display_text = display.empty() ? speech : std::move(display);
  d.speech_text = std::move(speech);
  d.params = std::move(params);
  return d;
}

// Joins lines with line feeds, the last one included.
std::string script(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view l : lines) text.append(l).append("\n");
  return text;
}

// Lines of the cast header that every table case of the script section uses;
// the case's own lines start at line 7.
const std::string script_prefix = script({
    "@cast",
    "先生:話者A:ノーマル,voicevox",
    "",
    "生徒:話者B:,voicevox",
    "@scene",
    "@script",
});

// One table case: the lines appended after the prefix, and the items and warnings parse must
// produce for them.
struct ScriptCase {
  std::string name;
  std::vector<std::string_view> lines;
  std::vector<ScriptItem> items;
  std::vector<ParseWarning> warnings;  // line numbers of the whole script
};

void check_script_cases(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = script_prefix;
    for (std::string_view l : c.lines) text.append(l).append("\n");
    Parser parser;
    std::vector<Scene> scenes = parser.parse(text);
    ASSERT_EQ(scenes.size(), 1u);
    // Items compare in full, including each Dialogue's copy of the scene settings, which here are
    // the defaults of a bare @scene.
    EXPECT_EQ(scenes[0].items, c.items);
    EXPECT_EQ(parser.warnings, c.warnings);
  }
}

// In the ruby example a stray second ')' is ignored. In 'a|b と 'c|d' the first two apostrophes
// pair, giving speech "b と " and display "a", and the rest stays literal. An apostrophe pair
// without a bar is not a ruby, so in 'x'y|z' the match starts at the second apostrophe. In the
// param list the later pan wins, a key without '=' and the non-number abc drop without a warning,
// and an empty key is kept.
TEST(Parser, DialogueLines) {
  check_script_cases({
      {"plain", {"先生: こんにちは "}, {line("先生", "こんにちは")}, {}},
      {"ruby example",
       {"先生(speedScale=0.1, pan=10)): 'お茶|ちゃ'を'お茶|ちゃ'"},
       {line("先生", "ちゃをちゃ", "お茶をお茶", {{"speedScale", 0.1}, {"pan", 10.0}})},
       {}},
      {"two notations", {"生徒: '今日|きょう'は'明日|あした'"}, {line("生徒", "きょうはあした", "今日は明日")}, {}},
      {"apostrophes pair from the left", {"先生: 'a|b と 'c|d'"}, {line("先生", "b と c|d'", "ac|d'")}, {}},
      {"leftmost match wins", {"先生: 'x'y|z'"}, {line("先生", "'xz", "'xy")}, {}},
      {"empty text", {"先生:"}, {line("先生", "", "")}, {}},
      {"param pieces",
       {"先生( pan = -5 ,distance,volume=abc, =2, pan=7) : はい"},
       {line("先生", "はい", "", {{"pan", 7.0}, {"", 2.0}})},
       {}},
      {"missing closing parenthesis", {"先生(pan=1: はい"}, {line("先生", "はい", "", {{"pan", 1.0}})}, {}},
      {"full-width colon only", {"先生：こんにちは"}, {}, {{warn_full_width_colon, 7}}},
      {"full-width colon in role", {"先生：あ:い"}, {}, {{warn_undefined("先生：あ", true), 7}}},
      {"undefined role",
       {"校長:はい", "校長(pan=1):はい"},
       {},
       {{warn_undefined("校長"), 7}, {warn_undefined("校長"), 8}}},
      {"no colon at all", {"ただの行"}, {}, {}},
      {"full-width bar before non-finite params",
       {"先生(pan=inf, speed=1, pitch=nan): 本｜ほん"},
       {line("先生", "本｜ほん", "", {{"speed", 1.0}})},
       {{warn_full_width_bar, 7}, {warn_not_finite("pan"), 7}, {warn_not_finite("pitch"), 7}}},
      {"whitespace after the colon and around the role", {"\u3000生徒\t:\u3000はい\u3000"}, {line("生徒", "はい")}, {}},
  });
}

// Digit-only lines become Simultaneous groups. 18446744073709551615, the largest 64-bit unsigned
// value, is kept and one more is dropped; leading zeros do not count, and 21 digits or a trailing
// letter drop the line silently. A directive word must follow # directly and match case, else the
// line is a comment. The sixth and seventh pause lines warn at 12 and 13. A paragraph name is
// trimmed; ']' drops it with a warning, and a file-name character warns but keeps it. "[x]?" gives
// only the bracket warning.
TEST(Parser, GroupAndDirectiveLines) {
  check_script_cases({
      {"group lines",
       {"007", "0", "18446744073709551615", "18446744073709551616", "000000000000000000000000000042",
        "123456789012345678901", "12a"},
       {Directive(Simultaneous{7}), Directive(Simultaneous{0}), Directive(Simultaneous{18446744073709551615u}),
        Directive(Simultaneous{42})},
       {}},
      {"comments and unknown words",
       {"#", "# pause 100", "#\tpause 100", "#Pause 100", "#note x", "#\u3000pause 100"},
       {},
       {}},
      {"pause",
       {"#pause 250", "#pause\u3000-40", "#pause\t0.5", "#pause", "#pause ten", "#pause 1e999", "#pause NaN"},
       {Directive(Pause{250.0}), Directive(Pause{-40.0}), Directive(Pause{0.5})},
       {{warn_not_finite("pause"), 12}, {warn_not_finite("pause"), 13}}},
      {"paragraph",
       {"#paragraph", "#paragraph  導入 部 ", "#paragraph a]b", "#paragraph 雨/晴れ", "#paragraph [x]?"},
       {Directive(Paragraph{}), Directive(Paragraph{"導入 部"}), Directive(Paragraph{}),
        Directive(Paragraph{"雨/晴れ"}), Directive(Paragraph{})},
       {{warn_bracket("a]b"), 9}, {warn_file_char("雨/晴れ"), 10}, {warn_bracket("[x]?"), 11}}},
      {"se and bgm without a file",
       {"#se", "#bgm_start", "#bgm_stop fade"},
       {Directive(Se{}), Directive(BgmStart{}), Directive(BgmStop{})},
       {}},
  });
}

// Each of these nine characters yields exactly one file-character warning, and the name is still
// kept.
TEST(Parser, ParagraphWithEveryForbiddenCharacterWarns) {
  for (std::string_view c : {"\\", "/", ":", "*", "?", "\"", "<", ">", "|"}) {
    Parser parser;
    std::vector<Scene> scenes = parser.parse(script_prefix + "#paragraph a" + std::string(c) + "b\n");
    ASSERT_EQ(parser.warnings.size(), 1u) << c;
    EXPECT_EQ(parser.warnings[0].message, warn_file_char("a" + std::string(c) + "b"));
    // The vector is wrapped in parentheses because the commas inside its braces would otherwise
    // split the macro arguments.
    EXPECT_EQ(scenes[0].items, (std::vector<ScriptItem>{Directive(Paragraph{"a" + std::string(c) + "b"})}));
  }
}

// A cast line reads role:speaker:style,engine followed by key=value pairs. pan is taken out into
// its field, a numeric value is stored as a float and any other as a string, and style joins the
// params. Unset placement fields keep their defaults: distance 1, volume 1, no height and offset
// 0.
TEST(Parser, CastLineExample) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@cast",
      "先生:話者A:ノーマル,voicevox,pan=-30,speedScale=1.1,memo=x",
      "@scene",
  }));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(parser.warnings.empty());
  const Cast& cast = scenes[0].casts.at("先生");
  EXPECT_EQ(cast.role, "先生");
  EXPECT_EQ(cast.speaker, "話者A");
  EXPECT_EQ(cast.engine, "voicevox");
  EXPECT_EQ(cast.pan, -30.0);
  EXPECT_EQ(cast.distance, 1.0);
  EXPECT_EQ(cast.volume, 1.0);
  EXPECT_FALSE(cast.height);
  EXPECT_EQ(cast.height_offset, 0.0);
  EXPECT_FALSE(cast.description);
  EXPECT_EQ(nlohmann::json(cast.params), nlohmann::json({{"speedScale", 1.1}, {"memo", "x"}, {"style", "ノーマル"}}));
  // 1.1 must arrive as a JSON float, not as the text it was written as.
  EXPECT_TRUE(cast.params.at("speedScale").is_number_float());
}

TEST(Parser, CastLinePieces) {
  struct Case {
    std::string line;
    JsonObject params;
    double pan, distance, volume;
    std::optional<double> height;
    std::string engine;
    std::vector<std::string> warnings;
  };
  // An empty value drops silently. Non-finite warnings come in text order before not-number
  // warnings, which follow pan, volume, height rather than text order. A not-number warning quotes
  // the value as JSON, so "q" appears escaped. A style= pair does not replace the third field, and
  // a repeated key keeps the later value, even as a string. A piece without '=' is dropped, each
  // non-finite repeat warns again, a missing engine is empty, and only the first two colons split,
  // so x keeps "1:2".
  const Case cases[] = {
      {"a:b:s,e,pan=left", {{"style", "s"}}, 0.0, 1.0, 1.0, {}, "e", {warn_not_number("pan", "\"left\"")}},
      {"a:b:s,e,pan=", {{"style", "s"}}, 0.0, 1.0, 1.0, {}, "e", {}},
      {"a:b:s,e,pan=inf", {{"style", "s"}}, 0.0, 1.0, 1.0, {}, "e", {warn_not_finite("pan")}},
      {"a:b:s,e,height=1.2,volume=0.5,distance=3,pan=15", {{"style", "s"}}, 15.0, 3.0, 0.5, 1.2, "e", {}},
      {"a:b:s,e,height=x,volume=\"q\",pan=y,distance=nan,k=-inf",
       {{"style", "s"}},
       0.0,
       1.0,
       1.0,
       {},
       "e",
       {warn_not_finite("distance"), warn_not_finite("k"), warn_not_number("pan", "\"y\""),
        warn_not_number("volume", "\"\\\"q\\\"\""), warn_not_number("height", "\"x\"")}},
      {"a:b:s,e,style=other,k=1,k=two, j = 2 ,novalue,speed=inf,speed=nan",
       {{"style", "s"}, {"k", "two"}, {"j", 2.0}},
       0.0,
       1.0,
       1.0,
       {},
       "e",
       {warn_not_finite("speed"), warn_not_finite("speed")}},
      {"a:b:s", {{"style", "s"}}, 0.0, 1.0, 1.0, {}, "", {}},
      {"a:b:", {{"style", ""}}, 0.0, 1.0, 1.0, {}, "", {}},
      {" a : b : s , e , x=1:2 ", {{"style", "s"}, {"x", "1:2"}}, 0.0, 1.0, 1.0, {}, "e", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Parser parser;
    std::vector<Scene> scenes = parser.parse(script({"@cast", c.line, "@scene"}));
    ASSERT_EQ(scenes.size(), 1u);
    const Cast& cast = scenes[0].casts.at("a");
    EXPECT_EQ(cast.speaker, "b");
    EXPECT_EQ(cast.engine, c.engine);
    EXPECT_EQ(nlohmann::json(cast.params), nlohmann::json(c.params));
    EXPECT_EQ(cast.pan, c.pan);
    EXPECT_EQ(cast.distance, c.distance);
    EXPECT_EQ(cast.volume, c.volume);
    EXPECT_EQ(cast.height, c.height);
    std::vector<std::string> messages;
    for (const ParseWarning& w : parser.warnings) {
      EXPECT_EQ(w.line, 2u);
      messages.push_back(w.message);
    }
    EXPECT_EQ(messages, c.warnings);
  }
}

// A free line right after a cast line joins that cast's description with a line feed, even one
// shaped like a cast line, which warns. A line of only an ideographic space counts as blank and
// ends the block. Lines with fewer than two colons warn as bad cast lines. "note: x: y" becomes
// 校長's description with no warning because it has no comma. An unknown @ header ends the block but
// keeps the cast section, so 教頭 is still defined.
TEST(Parser, CastBlocksAndDescriptions) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@cast",                            // 1
      "先生:話者A:ノーマル,voicevox",     // 2
      "穏やかな口調",                     // 3
      "生徒:話者B:元気,voicevox,pan=10",  // 4: description, looks like a cast line
      "\u3000",                           // 5: blank closes the block
      "生徒",                             // 6: fewer than two colons
      "校長:話者C",                       // 7
      "校長:話者C:ふつう",                // 8
      "note: x: y",                       // 9: no comma, no warning
      "@note",                            // 10: closes the block, keeps the section
      "教頭:話者D:s,e",                   // 11
      "",
      "@scene",
  }));
  ASSERT_EQ(scenes.size(), 1u);
  const auto& casts = scenes[0].casts;
  EXPECT_EQ(casts.size(), 3u);
  // 生徒 was never defined: its line went into 先生's description.
  EXPECT_FALSE(casts.contains("生徒"));
  EXPECT_EQ(casts.at("先生").description, "穏やかな口調\n生徒:話者B:元気,voicevox,pan=10");
  EXPECT_EQ(casts.at("校長").description, "note: x: y");
  EXPECT_FALSE(casts.at("教頭").description);
  EXPECT_EQ(parser.warnings, (std::vector<ParseWarning>{{warn_cast_like("生徒:話者B:元気,voicevox,pan=10"), 4},
                                                        {warn_bad_cast_line("生徒"), 6},
                                                        {warn_bad_cast_line("校長:話者C"), 7}}));
}

TEST(Parser, RedefinedCastReplacesTheOldOneWithItsDescription) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@cast",
      "先生:話者A:ノーマル,voicevox,pan=5",
      "説明",
      "",
      "先生:話者Z:ささやき,other",
      "@scene",
  }));
  const Cast& cast = scenes.at(0).casts.at("先生");
  EXPECT_EQ(cast.speaker, "話者Z");
  EXPECT_EQ(cast.engine, "other");
  // Nothing carries over from the first definition: pan returns to 0 and the description is gone.
  EXPECT_EQ(cast.pan, 0.0);
  EXPECT_FALSE(cast.description);
}

TEST(Parser, EmptyRoleIsAValidRole) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({"@cast", ":話者A:s,e", "@scene", "@script", ":はい"}));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(parser.warnings.empty());
  EXPECT_EQ(scenes[0].items, (std::vector<ScriptItem>{line("", "はい")}));
}

// Scene name words are joined with single spaces, and key=value settings are taken out wherever
// they stand. Unknown keys and non-number values drop silently, and non-finite ones warn. Spaces
// around '=' break the pair, so "room_size = 0.3" stays in the name, and text right after @scene
// counts as a word, giving "2 夜". Ideographic spaces, tabs and commas all separate.
TEST(Parser, SceneLines) {
  struct Case {
    std::string line;
    SceneSettings settings;
    std::vector<std::string> warnings;
  };
  SceneSettings living;
  living.name = "居間";
  living.room_size = 0.3;
  SceneSettings spaced;
  spaced.name = "A room_size 0.3";
  SceneSettings prefix;
  prefix.name = "2 夜";
  SceneSettings all;
  all.name = "広間 奥";
  all.room_size = 1;
  all.reverb_wet = 0.25;
  all.room_w = 8;
  all.room_d = 6;
  all.room_h = 3;
  all.listener_dx = -0.5;
  all.listener_dy = 1.5;
  all.listener_z = 1.2;
  SceneSettings empty;
  const Case cases[] = {
      {"@scene 居間 room_size=0.3 reverb_wet=inf foo=1", living, {warn_not_finite("reverb_wet")}},
      {"@scene A room_size = 0.3", spaced, {}},
      {"@scene2 夜", prefix, {}},
      {"@scene\u3000広間\troom_size=1,reverb_wet=0.25\u3000room_w=8 room_d=6,room_h=3 奥 "
       "listener_dx=-0.5,listener_dy=1.5,listener_z=1.2,x",
       all,
       {}},
      {"@scene room_w=wide room_d=nan,room_h=-inf", empty, {warn_not_finite("room_d"), warn_not_finite("room_h")}},
      {"@scene", empty, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Parser parser;
    std::vector<Scene> scenes = parser.parse(c.line);
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0].settings, c.settings);
    std::vector<std::string> messages;
    for (const ParseWarning& w : parser.warnings) messages.push_back(w.message);
    EXPECT_EQ(messages, c.warnings);
  }
}

// Body lines after @scene are trimmed and joined with line feeds, skipping blank ones. Every
// Dialogue gets a copy of its scene's settings, and a final scene with no script still appears
// with the cast table.
TEST(Parser, SceneTextAndSettingsReachEveryDialogue) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@cast",
      "先生:話者A:s,e",
      "@scene 朝 room_size=0.5",
      "  朝の教室。 ",
      "",
      "窓が開いている。",
      "@script",
      "先生: おはよう",
      "#pause 100",
      "@scene 夜",
      "@script",
      "先生: おやすみ",
      "@scene 空",
  }));
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(scenes[0].settings.text, "朝の教室。\n窓が開いている。");
  EXPECT_FALSE(scenes[1].settings.text);
  const auto& first = std::get<Dialogue>(scenes[0].items.at(0));
  EXPECT_EQ(first.settings, scenes[0].settings);
  EXPECT_EQ(std::get<Dialogue>(scenes[1].items.at(0)).settings.name, "夜");
  EXPECT_EQ(scenes[0].items.at(1), ScriptItem(Directive(Pause{100.0})));
  EXPECT_TRUE(scenes[2].items.empty());
  EXPECT_EQ(scenes[2].casts.size(), 1u);
}

TEST(Parser, PauseLines) {
  struct Case {
    std::vector<std::string_view> lines;
    PauseSettings pauses;
    std::vector<std::string> warnings;
  };
  // Defaults are 500 for sentence, 300 for cast and 1500 for paragraph. A missing number, a
  // non-number, a spaced number, a capitalized or unknown word, or '=' leaves the defaults. A
  // non-finite value warns under the word as written, even one that is not a pause key.
  const Case cases[] = {
      {{"sentence 700", "cast\t200", "paragraph\u30002000"}, {700.0, 200.0, 2000.0}, {}},
      {{"sentens 650"}, {650.0, 300.0, 1500.0}, {}},
      {{"sentence   -10 ", "cast 0"}, {-10.0, 0.0, 1500.0}, {}},
      {{"sentence", "cast abc", "paragraph 1 000", "Sentence 1", "other 5", "cast=100"}, {500.0, 300.0, 1500.0}, {}},
      {{"sentence inf", "other nan"}, {500.0, 300.0, 1500.0}, {warn_not_finite("sentence"), warn_not_finite("other")}},
  };
  for (const Case& c : cases) {
    std::string text = "@pause\n";
    for (std::string_view l : c.lines) text.append(l).append("\n");
    text += "@scene\n";
    SCOPED_TRACE(text);
    Parser parser;
    std::vector<Scene> scenes = parser.parse(text);
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes[0].pauses, c.pauses);
    std::vector<std::string> messages;
    for (const ParseWarning& w : parser.warnings) messages.push_back(w.message);
    EXPECT_EQ(messages, c.warnings);
  }
}

// A scene copies the pause settings at its @scene and again at each @script, so later @pause edits
// reach it only through a later @script. Scene 二 gets sentence 200 at its @scene and cast 50 at
// its @script. paragraph 9 comes after that and first shows in 三, where @scripts acts as @script
// and copies sentence 300.
TEST(Parser, PauseSettingsAreCopiedAtSceneAndScriptHeaders) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@pause",
      "sentence 100",
      "@scene 一",  // copies sentence 100
      "@pause",
      "sentence 200",  // not yet in scene 一
      "@scene 二",     // copies sentence 200
      "@pause",
      "cast 50",
      "@script",  // scene 二 takes cast 50
      "@pause",
      "paragraph 9",  // scene 二 never sees it: no later @script
      "@scene 三",
      "@pause",
      "sentence 300",
      "@scripts",  // prefix match copies again
      "@scene 四",
  }));
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(scenes[0].pauses, (PauseSettings{100.0, 300.0, 1500.0}));
  EXPECT_EQ(scenes[1].pauses, (PauseSettings{200.0, 50.0, 1500.0}));
  EXPECT_EQ(scenes[2].pauses, (PauseSettings{300.0, 50.0, 9.0}));
  EXPECT_EQ(scenes[3].pauses, (PauseSettings{300.0, 50.0, 9.0}));
}

// With no @scene no scene is produced, yet the cast section is still read and warns; the dialogue
// before any scene adds no warning.
TEST(Parser, ScriptWithoutScenesStillWarns) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@script",
      "先生: 無視される",
      "@cast",
      "壊れた行",
      "先生:話者A:s,e",
  }));
  EXPECT_TRUE(scenes.empty());
  EXPECT_EQ(parser.warnings, (std::vector<ParseWarning>{{warn_bad_cast_line("壊れた行"), 4}}));
}

// Lines before the first header are skipped. @Scene, capitalized, and a bare @ are not header
// words, so the cast section goes on. They are not taken as 先生's description, 生徒 is still defined,
// and no warning appears.
TEST(Parser, BodyLinesBeforeAnyHeaderAndUnknownHeadersAreIgnored) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "先生:話者A:s,e",
      "sentence 1",
      "@cast",
      "先生:話者A:s,e",
      "@Scene 大文字",  // not a header word: still in @cast
      "",
      "@",
      "生徒:話者B:s,e",
      "@scene",
  }));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(scenes[0].casts.contains("生徒"));
  EXPECT_EQ(scenes[0].casts.at("先生").description, std::nullopt);
  EXPECT_EQ(scenes[0].pauses, PauseSettings{});
  EXPECT_TRUE(parser.warnings.empty());
}

// The byte order mark stays part of line one, so that line is not a header and the first @scene is
// skipped.
TEST(Parser, ByteOrderMarkStaysOnLineOne) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse("\xEF\xBB\xBF@scene 一\n@scene 二\n");
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].settings.name, "二");

  // Here the mark hides @cast, so the cast line falls before any header and is ignored.
  scenes = parser.parse("\xEF\xBB\xBF@cast\n先生:話者A:s,e\n@scene\n");
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(scenes[0].casts.empty());
}

// Header words match by prefix, so @castle, @scene2, @scripts, @assets and @pauses act as their
// base headers. The text after the word, like "2", joins the scene name.
TEST(Parser, HeaderWordsMatchAtTheStartOnly) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@castle",
      "先生:話者A:s,e",
      "@scene2 夜",
      "@scripts",
      "先生: はい",
      "@assets",
      "se_dir=/x",
      "@pauses",
      "cast 1",
      "@scene",
  }));
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(scenes[0].settings.name, "2 夜");
  Dialogue expected = line("先生", "はい");
  expected.settings = scenes[0].settings;
  EXPECT_EQ(scenes[0].items, (std::vector<ScriptItem>{expected}));
  EXPECT_EQ(scenes[1].pauses.cast, 1.0);
}

TEST(Parser, LineEndsCrLfAndLfGiveTheSameResult) {
  const std::string lf = script({
      "@cast",
      "先生:話者A:ノーマル,voicevox",
      "説明一",
      "説明二",
      "",
      "@scene 居間 room_size=0.3",
      "居間の説明",
      "@script",
      "先生(pan=1): 'お茶|ちゃ'",
      "#paragraph 導入",
      "2",
      "#pause 10",
      "未定義: x",
  });
  std::string crlf;
  // Each line feed gains a carriage return in front of it, turning the LF text into CRLF.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Parser parser;
  std::vector<Scene> from_lf = parser.parse(lf);
  // The same parser is reused, so its warnings are copied before the next parse replaces them.
  std::vector<ParseWarning> lf_warnings = parser.warnings;
  std::vector<Scene> from_crlf = parser.parse(crlf);
  EXPECT_EQ(from_lf, from_crlf);
  EXPECT_EQ(lf_warnings, parser.warnings);
  ASSERT_EQ(lf_warnings.size(), 1u);
  // The only warning is the undefined role on the last line, 13.
  EXPECT_EQ(lf_warnings[0].line, 13u);
  EXPECT_EQ(from_lf.at(0).casts.at("先生").description, "説明一\n説明二");

  // Without a final line feed the last line still counts, and no empty
  // line follows a final line feed.
  std::vector<Scene> no_final_lf = parser.parse(lf.substr(0, lf.size() - 1));
  EXPECT_EQ(no_final_lf, from_lf);
  EXPECT_EQ(parser.warnings, lf_warnings);
}

TEST(Parser, CastTableIsSnapshotWhenTheSceneCloses) {
  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@cast",             // 1
      "先生:話者A:s,e",    // 2
      "@scene 一",         // 3
      "@script",           // 4
      "生徒: まだいない",  // 5: undefined at this moment
      "@cast",             // 6
      "生徒:話者B:s,e",    // 7
      "@scene 二",         // 8: closes 一 with 生徒 in its table
      "@cast",             // 9
      "先生:話者C:s,e",    // 10
      "@scene 三",         // 11
  }));
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_TRUE(scenes[0].items.empty());
  EXPECT_EQ(parser.warnings, (std::vector<ParseWarning>{{warn_undefined("生徒"), 5}}));
  EXPECT_TRUE(scenes[0].casts.contains("生徒"));
  EXPECT_EQ(scenes[0].casts.at("先生").speaker, "話者A");
  EXPECT_EQ(scenes[1].casts.at("先生").speaker, "話者C");
  EXPECT_EQ(scenes[2].casts.at("先生").speaker, "話者C");
}

// Script lines before any @scene, including a dialogue, a group and a pause, yield no items and no
// warnings.
TEST(Parser, ScriptSectionBeforeAnySceneHasNoEffect) {
  Parser parser;
  std::vector<Scene> scenes =
      parser.parse(script({"@cast", "先生:話者A:s,e", "@script", "先生: x", "7", "#pause 5", "@scene"}));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(scenes[0].items.empty());
  EXPECT_TRUE(parser.warnings.empty());
}

// A reused parser must match a fresh one, so every table left by an earlier parse must not reach
// the next one. That covers the pause settings, the asset folder, the cast table, and a cast block
// left open by text ending in a free line.
TEST(Parser, ReparseEqualsFreshParser) {
  const std::string first = script({
      "@pause",
      "sentence 1",
      "@asset",
      "se_dir=/nowhere",
      "@cast",
      "先生:話者A:s,e",
      "説明",
      "@scene 一",
      "@script",
      "先生: はい",
      "#se a.wav",
  });
  // Leaves a cast block open and changes every table.
  const std::string second_unterminated = script({"@cast", "生徒:話者B:s,e", "自由記述"});
  const std::string second = script({
      "@cast",
      "生徒:話者B:s,e",
      "@scene",
      "@script",
      "先生: 未定義",
      "生徒: はい",
      "#se a.wav",
  });
  for (const std::string& previous : {first, second_unterminated}) {
    Parser reused;
    reused.parse(previous);
    std::vector<Scene> again = reused.parse(second);
    Parser fresh;
    EXPECT_EQ(again, fresh.parse(second));
    EXPECT_EQ(reused.warnings, fresh.warnings);
  }
  Parser fresh;
  std::vector<Scene> scenes = fresh.parse(second);
  ASSERT_EQ(scenes.size(), 1u);
  // The fresh result keeps default pauses, no description for 生徒 and an unjoined a.wav. Item 1 is
  // the #se because the undefined 先生 line adds no item.
  EXPECT_EQ(scenes[0].pauses, PauseSettings{});
  EXPECT_FALSE(scenes[0].casts.at("生徒").description);
  EXPECT_EQ(scenes[0].items.at(1), ScriptItem(Directive(Se{"a.wav"})));
}

// Warnings come out in line order. The se folder is never created, so the SE warning names the
// path joined under it.
TEST(Parser, WarningsByLineInOrder) {
  const test::TempDir dir{"krn_parser"};
  Parser parser;
  parser.parse(script({
      "@cast",                                            // 1
      "先生:話者A:s,voicevox,pan=nan,volume=loud,x=inf",  // 2: 1 pan, 1 x, 2 volume
      "生徒:話者B:s,e,a=1",                               // 3: 4
      "",                                                 // 4
      "壊れ",                                             // 5: 3
      "@pause",                                           // 6
      "cast -inf",                                        // 7: 1
      "@asset",                                           // 8
      "se_dir = " + (dir.path() / "se").string(),         // 9
      "@scene 居間 room_w=inf",                           // 10: 1
      "@script",                                          // 11
      "未定義: あ",                                       // 12: 5
      "先生：い",                                         // 13: 7
      "先生(speed=inf): ｜う",                            // 14: 8, 1
      "#se missing.wav",                                  // 15: 9
      "#bgm_start " + (dir.path() / "no.wav").string(),   // 16: 9
      "#paragraph ]",                                     // 17: 10
      "#paragraph *",                                     // 18: 11
      "#pause inf",                                       // 19: 1
  }));
  const std::vector<ParseWarning> expected = {
      {warn_not_finite("pan"), 2},
      {warn_not_finite("x"), 2},
      {warn_not_number("volume", "\"loud\""), 2},
      {warn_cast_like("生徒:話者B:s,e,a=1"), 3},
      {warn_bad_cast_line("壊れ"), 5},
      {warn_not_finite("cast"), 7},
      {warn_not_finite("room_w"), 10},
      {warn_undefined("未定義"), 12},
      {warn_full_width_colon, 13},
      {warn_full_width_bar, 14},
      {warn_not_finite("speed"), 14},
      {warn_missing("SE", (dir.path() / "se" / "missing.wav").string()), 15},
      {warn_missing("BGM", (dir.path() / "no.wav").string()), 16},
      {warn_bracket("]"), 17},
      {warn_file_char("*"), 18},
      {warn_not_finite("pause"), 19},
  };
  EXPECT_EQ(parser.warnings, expected);
}

// The later se_dir replaces the earlier one, spaces around '=' are trimmed, and a line without '='
// is skipped silently. A relative name is joined to its folder and an absolute one is kept. A
// directory counts as missing though its joined path is kept, and #bgm_start looks only in
// bgm_dir.
TEST(Parser, AssetFilesResolve) {
  const test::TempDir dir{"krn_parser"};
  const std::filesystem::path se_dir = dir.path() / "se";
  const std::filesystem::path bgm_dir = dir.path() / "bgm";
  dir.write("se/door.wav", "x");
  dir.write("bgm/theme.wav", "x");
  const std::filesystem::path elsewhere = dir.write("other/bell.wav", "x");
  // A directory named like a sound file, to show that only files count as found.
  std::filesystem::create_directories(se_dir / "folder.wav");

  Parser parser;
  std::vector<Scene> scenes = parser.parse(script({
      "@asset",                       // 1
      "se_dir=/replaced/later",       // 2
      "se_dir = " + se_dir.string(),  // 3
      "bgm_dir=" + bgm_dir.string(),  // 4
      "no equals sign",               // 5
      "@scene",                       // 6
      "@script",                      // 7
      "#se door.wav",                 // 8
      "#bgm_start theme.wav",         // 9
      "#se " + elsewhere.string(),    // 10: absolute, not joined
      "#se folder.wav",               // 11: a folder
      "#bgm_start door.wav",          // 12: wrong folder
  }));
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].items, (std::vector<ScriptItem>{
                                 Directive(Se{(se_dir / "door.wav").string()}),
                                 Directive(BgmStart{(bgm_dir / "theme.wav").string()}),
                                 Directive(Se{elsewhere.string()}),
                                 Directive(Se{(se_dir / "folder.wav").string()}),
                                 Directive(BgmStart{(bgm_dir / "door.wav").string()}),
                             }));
  EXPECT_EQ(parser.warnings, (std::vector<ParseWarning>{{warn_missing("SE", (se_dir / "folder.wav").string()), 11},
                                                        {warn_missing("BGM", (bgm_dir / "door.wav").string()), 12}}));

  // Without a folder entry the file is used as written.
  scenes = parser.parse(script({"@scene", "@script", "#se sub/none.wav"}));
  // With no @asset section the relative path stays as written and still warns when absent.
  EXPECT_EQ(scenes.at(0).items, (std::vector<ScriptItem>{Directive(Se{"sub/none.wav"})}));
  EXPECT_EQ(parser.warnings, (std::vector<ParseWarning>{{warn_missing("SE", "sub/none.wav"), 3}}));
}

// parse_file yields the scenes or an Error whose one-line text is compared.
TEST(Parser, ParseFileReadsUtf8AndReturnsReadErrors) {
  const test::TempDir dir{"krn_parser"};
  Parser parser;
  auto scenes = parser.parse_file(dir.write("ok.txt", "@cast\n先生:話者A:s,e\n@scene\n@script\n先生: はい\n"));
  ASSERT_TRUE(scenes);
  EXPECT_EQ(scenes->at(0).items, (std::vector<ScriptItem>{line("先生", "はい")}));

  auto bad = parser.parse_file(dir.write("bad.txt", "@scene\n\xFF\n"));
  ASSERT_FALSE(bad);
  // A byte that is not valid UTF-8 fails the whole read rather than producing a warning.
  EXPECT_EQ(bad.error().one_line(), "stream did not contain valid UTF-8");

  auto missing = parser.parse_file(dir.path() / "missing.txt");
  ASSERT_FALSE(missing);
  // A missing file reports the OS error text, the same form os_error_text gives.
  EXPECT_EQ(missing.error().one_line(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace krn::core
