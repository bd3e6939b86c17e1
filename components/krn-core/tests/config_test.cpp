/*
 * Exercises parse_config and load_config from end to end: default filling, records given as
 * positional arrays, inline and dotted tables, ignored unknown keys, the byte order mark, and the
 * exact text of error reports. Most cases build a document from minimal, the smallest text that
 * parses, by putting top-level keys in front, appending tables or cutting out one line. The
 * parameterised ConfigError suite checks each bad document's reported line, column and final
 * message, while the ConfigReport tests compare whole reports including the quoted line and
 * marker. File reading is checked against a temporary directory and the demo configuration in the
 * source tree.
 */
#include "krn/core/config.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::core {
namespace {

// Every required key and nothing else.
constexpr std::string_view minimal = R"([voicevox]
url = "http://127.0.0.1:50021"
[aivis]
url = "http://127.0.0.1:10101"
[xtts]
url = "http://127.0.0.1:8020"
[audio]
sample_rate = 48000
microphone_spacing = 0.2
sound_speed = 343
air_absorption_coeff = 0.5
room_size = 0.3
reverb_wet = 0.15
reference_dist = 1.0
reference_gain_db = -3.0
max_gain_db = -1.0
mic_directivity = 0.5
mic_angle = 30.0
engine_volume_offsets = {}
[concurrency]
voicevox = 2
aivis = 2
xtts = 1
audio_process = 0
[bgm]
crossfade_s = 2.0
se_fade_out_s = 0.5
)";

// Top-level keys go before the first table; tables may follow anywhere.
std::string with(std::string_view top, std::string_view tables = {}) {
  // The top text must come first, because a key written after minimal would fall into its last
  // table, [bgm]; the newline keeps a top text without a final newline from running into minimal's
  // first header.
  return fmt::format("{}\n{}{}", top, minimal, tables);
}

// A parse failure is recorded as a non-fatal failure carrying the report, and a default Config is
// returned so the calling test still runs its remaining checks.
Config load(const std::string& text) {
  auto config = parse_config(text);
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : Config{};
}

// Checks both fields of one surface's material with exact floating-point equality.
void expect_material(const MaterialConfig& m, double coeff, double cutoff) {
  EXPECT_EQ(m.reflection_coeff, coeff);
  EXPECT_EQ(m.absorption_cutoff_hz, cutoff);
}

// The default early-reflection settings with only enabled allowed to vary, so a test that switches
// reflections off can still check that every other field kept its default.
void expect_early_defaults(const EarlyConfig& e, bool enabled = true) {
  EXPECT_EQ(e.enabled, enabled);
  EXPECT_EQ(e.ear_height, 1.2);
  EXPECT_EQ(e.listener_offset, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(e.room_dims_min, (std::array<double, 3>{4.0, 5.0, 3.0}));
  EXPECT_EQ(e.room_dims_max, (std::array<double, 3>{25.0, 45.0, 18.0}));
  expect_material(e.floor, 0.5, 3500.0);
  expect_material(e.ceiling, 0.6, 6000.0);
  expect_material(e.front_wall, 0.85, 10000.0);
  expect_material(e.back_wall, 0.4, 4000.0);
  expect_material(e.side_walls, 0.7, 8000.0);
  EXPECT_EQ(e.early_level, 1.0);
  EXPECT_EQ(e.wet_distance_slope, 0.1);
}

// minimal writes no key under http or export and none of the optional engine keys, so those values
// can only come from defaults.
TEST(ConfigLoad, RequiredKeysOnlyTakeEveryDefault) {
  Config c = load(std::string(minimal));
  EXPECT_EQ(c.voicevox.url, "http://127.0.0.1:50021");
  EXPECT_EQ(c.aivis.url, "http://127.0.0.1:10101");
  EXPECT_EQ(c.xtts.url, "http://127.0.0.1:8020");
  for (const EngineUrl* e : {&c.voicevox, &c.aivis, &c.xtts}) {
    EXPECT_FALSE(e->exe_path);
    EXPECT_TRUE(e->args.empty());
    EXPECT_FALSE(e->startup_timeout_s);
  }
  EXPECT_EQ(c.audio.sample_rate, 48000u);
  EXPECT_EQ(c.audio.microphone_spacing, 0.2);
  EXPECT_EQ(c.audio.sound_speed, 343.0);  // an integer is taken as a float
  EXPECT_EQ(c.audio.air_absorption_coeff, 0.5);
  EXPECT_EQ(c.audio.room_size, 0.3);
  EXPECT_EQ(c.audio.reverb_wet, 0.15);
  EXPECT_EQ(c.audio.reference_dist, 1.0);
  EXPECT_EQ(c.audio.reference_gain_db, -3.0);
  EXPECT_EQ(c.audio.max_gain_db, -1.0);
  EXPECT_EQ(c.audio.mic_directivity, 0.5);
  EXPECT_EQ(c.audio.mic_angle, 30.0);
  EXPECT_TRUE(c.audio.engine_volume_offsets.empty());
  expect_early_defaults(c.audio.early_reflections);
  EXPECT_EQ(c.concurrency.voicevox, 2u);
  EXPECT_EQ(c.concurrency.aivis, 2u);
  EXPECT_EQ(c.concurrency.xtts, 1u);
  EXPECT_EQ(c.concurrency.audio_process, 0u);
  EXPECT_EQ(c.bgm.crossfade_s, 2.0);
  EXPECT_EQ(c.bgm.se_fade_out_s, 0.5);
  EXPECT_EQ(c.http.connect_timeout_s, 10u);
  EXPECT_EQ(c.http.request_timeout_s, 180u);
  EXPECT_FALSE(c.export_.fcpxml_2997fps);
}

TEST(ConfigLoad, PartialTablesKeepTheirOtherDefaults) {
  // Appends [http] with one of its two keys and a nested early-reflection header with only enabled
  // set.
  Config c = load(with("",
                       "[http]\nrequest_timeout_s = 60\n"
                       "[audio.early_reflections]\nenabled = false\n"));
  // connect_timeout_s was not written, so it keeps its default of 10 beside the explicit 60.
  EXPECT_EQ(c.http.connect_timeout_s, 10u);
  EXPECT_EQ(c.http.request_timeout_s, 60u);
  expect_early_defaults(c.audio.early_reflections, false);

  // Setting one surface's material leaves the sibling surfaces on their defaults.
  c = load(with("",
                "[audio.early_reflections.ceiling]\n"
                "reflection_coeff = 0.1\nabsorption_cutoff_hz = 100\n"));
  expect_material(c.audio.early_reflections.ceiling, 0.1, 100.0);
  expect_material(c.audio.early_reflections.floor, 0.5, 3500.0);
  expect_material(c.audio.early_reflections.side_walls, 0.7, 8000.0);
}

TEST(ConfigLoad, EngineUrlOptionalKeys) {
  std::string text = std::string(minimal);
  // Replacing the seven-character header puts the new keys at the end of the preceding table, the
  // first engine table, with the header restored after them.
  text.replace(text.find("[aivis]"), 7,
               "exe_path = \"\"\nargs = [\"--port\", \"50021\"]\nstartup_timeout_s = 5\n[aivis]");
  Config c = load(text);
  ASSERT_TRUE(c.voicevox.exe_path);
  // Written as an empty string, so the parser must report it as present.
  EXPECT_EQ(*c.voicevox.exe_path, "");  // present and empty, not none
  EXPECT_EQ(c.voicevox.args, (std::vector<std::string>{"--port", "50021"}));
  EXPECT_EQ(c.voicevox.startup_timeout_s, 5u);
}

// A record may be written as an array whose elements fill its fields in declaration order. Extra
// elements are ignored, as with the bgm array's string and table, the third listener_offset value
// and the fourth room_dims_min value. An array may stop once its required fields are covered, as
// the one-element engine arrays and the empty http array show, and missing fields then take their
// defaults.
TEST(ConfigLoad, PositionalFormsAtEveryDepth) {
  std::string text = R"(voicevox = ["http://v", "/opt/v/run", ["--a", "b"], 30]
aivis = ["http://a"]
xtts = ["http://x"]
concurrency = [1, 2, 3, 4]
bgm = [1.5, 0.25, "ignored", {}]
http = []
export = [true]
[audio]
early_reflections = [false, 1.5, [0.5, 1.0, 9.0], [1, 2, 3, "x"], [10, 20, 30],
  [0.1, 100], [0.2, 200], [0.3, 300], [0.4, 400], [0.5, 500], 0.75, 0.2]
sample_rate = 44100
microphone_spacing = 0.2
sound_speed = 343
air_absorption_coeff = 0.5
room_size = 0.3
reverb_wet = 0.15
reference_dist = 1.0
reference_gain_db = 0.0
max_gain_db = -1.0
mic_directivity = 0.5
mic_angle = 30.0
engine_volume_offsets = { voicevox = 1, xtts = 0.5 }
)";
  Config c = load(text);
  EXPECT_EQ(c.voicevox.url, "http://v");
  EXPECT_EQ(c.voicevox.exe_path, "/opt/v/run");
  EXPECT_EQ(c.voicevox.args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(c.voicevox.startup_timeout_s, 30u);
  EXPECT_EQ(c.aivis.url, "http://a");
  EXPECT_FALSE(c.aivis.exe_path);
  EXPECT_EQ(c.xtts.url, "http://x");
  EXPECT_EQ(c.concurrency.voicevox, 1u);
  // The four concurrency elements land in field order, so the last one, 4, is audio_process.
  EXPECT_EQ(c.concurrency.audio_process, 4u);
  EXPECT_EQ(c.bgm.crossfade_s, 1.5);
  EXPECT_EQ(c.bgm.se_fade_out_s, 0.25);
  EXPECT_EQ(c.http.connect_timeout_s, 10u);
  EXPECT_EQ(c.http.request_timeout_s, 180u);
  EXPECT_TRUE(c.export_.fcpxml_2997fps);

  // Twelve early_reflections elements in field order: enabled, ear_height, the listener_offset
  // pair, the two room size triples, five materials as coefficient and cutoff pairs, then
  // early_level and wet_distance_slope.
  const EarlyConfig& e = c.audio.early_reflections;
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.ear_height, 1.5);
  EXPECT_EQ(e.listener_offset, (std::array<double, 2>{0.5, 1.0}));
  EXPECT_EQ(e.room_dims_min, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(e.room_dims_max, (std::array<double, 3>{10, 20, 30}));
  expect_material(e.floor, 0.1, 100);
  expect_material(e.ceiling, 0.2, 200);
  expect_material(e.front_wall, 0.3, 300);
  expect_material(e.back_wall, 0.4, 400);
  expect_material(e.side_walls, 0.5, 500);
  EXPECT_EQ(e.early_level, 0.75);
  EXPECT_EQ(e.wet_distance_slope, 0.2);
  EXPECT_EQ(c.audio.sample_rate, 44100u);
  // The inline table maps names to offsets, and the integer 1 is read as 1.0.
  EXPECT_EQ(c.audio.engine_volume_offsets, (std::map<std::string, double>{{"voicevox", 1.0}, {"xtts", 0.5}}));

  // The whole audio record as one array.
  c = load(R"(voicevox = ["v"]
aivis = ["a"]
xtts = ["x"]
concurrency = [1, 1, 1, 0]
bgm = [1, 2]
audio = [16000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, { aivis = 2 }]
)");
  // Index 0 is sample_rate and the values 1 to 10 fill the next ten fields, so mic_angle, the
  // eleventh field, gets 10; the twelfth element is the offsets map, and the absent thirteenth
  // field, early_reflections, takes its defaults.
  EXPECT_EQ(c.audio.sample_rate, 16000u);
  EXPECT_EQ(c.audio.microphone_spacing, 1.0);
  EXPECT_EQ(c.audio.mic_angle, 10.0);
  EXPECT_EQ(c.audio.engine_volume_offsets.at("aivis"), 2.0);
  expect_early_defaults(c.audio.early_reflections);

  // A record without required keys accepts any shorter array.
  std::string text_off(minimal);
  // Inserted just before [concurrency], the line becomes the last key of minimal's [audio] table.
  text_off.insert(text_off.find("[concurrency]"), "early_reflections = [false]\n");
  // Only enabled is given, so every other field is checked against the defaults.
  expect_early_defaults(load(text_off).audio.early_reflections, false);
}

TEST(ConfigLoad, OtherFormsOfTables) {
  // Inline tables, dotted keys and a date-time where a record without
  // required keys stands.
  Config c = load(with("http = 1979-05-27\nexport = { fcpxml_2997fps = true }",
                       "[audio.early_reflections]\nfloor.reflection_coeff = 0.9\n"
                       "floor.absorption_cutoff_hz = 900\nlistener_offset = [1, 2, 3]\n"));
  // The date-time given for http is treated like a table with no keys, so both timeouts keep their
  // defaults.
  EXPECT_EQ(c.http.connect_timeout_s, 10u);
  EXPECT_EQ(c.http.request_timeout_s, 180u);
  EXPECT_TRUE(c.export_.fcpxml_2997fps);
  expect_material(c.audio.early_reflections.floor, 0.9, 900);
  // listener_offset takes the first two of the three values.
  EXPECT_EQ(c.audio.early_reflections.listener_offset, (std::array<double, 2>{1, 2}));
}

TEST(ConfigLoad, UnknownKeysAndTablesAreIgnored) {
  // Ignored here: a top-level key differing from a required table only in case, top-level array,
  // table and time values, extra tables nested in known ones, an array of tables, and a sub-table
  // under an engine table. The mistyped sample_rate in the unknown audio sub-table must not reach
  // the real one.
  Config c = load(with("Voicevox = 5\nextra = [1, \"a\", {}]\nwhen = 07:32:00",
                       "[audio.extra]\nsample_rate = \"not this one\"\n"
                       "[concurrency.more]\nx = 1\n[[unknown]]\na = 1\n[voicevox.args_]\nq = true\n"
                       "[bgm.extra]\nwhen = 1979-05-27T07:32:00Z\n"));
  EXPECT_EQ(c.audio.sample_rate, 48000u);
}

TEST(ConfigLoad, ByteOrderMarkIsSkipped) {
  Config c = load("\xEF\xBB\xBF" + std::string(minimal));
  EXPECT_EQ(c.voicevox.url, "http://127.0.0.1:50021");

  // Columns count from after the mark.
  auto bad = parse_config("\xEF\xBB\xBF[audio]\nsample_rate = 1.5\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("TOML parse error at line 2, column 15\n"));
}

// One bad document with the expected place of the first error and the final line of its report;
// name becomes the generated test's suffix.
struct ErrorCase {
  const char* name;
  std::string text;
  int line;
  int column;
  std::string message;
};

// Parameterised over error_cases, one instance per case.
class ConfigError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigError, PositionAndMessage) {
  const ErrorCase& c = GetParam();
  auto config = parse_config(c.text);
  ASSERT_FALSE(config);
  const std::string& report = config.error().message();
  // Only the header and the final message are compared; the quoted line and marker between them
  // are covered by ConfigReport.Layout.
  EXPECT_TRUE(report.starts_with(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column))) << report;
  EXPECT_TRUE(report.ends_with("\n" + c.message)) << report;
}

std::string audio_without(std::string_view key) {
  std::string text(minimal);
  size_t at = text.find(std::string(key) + " =");
  text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

// clang-format off
const ErrorCase error_cases[] = {
    // Missing keys, placed at the table that lacks them.
    {"EmptyFile", "", 1, 1, "missing field `voicevox`"},
    {"OnlyCommentsAndUnknownTables", "# settings\n[other]\na = 1\n", 1, 1, "missing field `voicevox`"},
    {"KeysAreCaseSensitive", "[Voicevox]\nurl = \"x\"\n", 1, 1, "missing field `voicevox`"},
    {"PresentTableBeforeMissingTable", "\n[voicevox]\n[aivis]\n", 2, 1, "missing field `url`"},
    {"RequiredTablesInDeclarationOrder", "[bgm]\ncrossfade_s = 1\nse_fade_out_s = 1\n[voicevox]\nurl = \"x\"\n",
     1, 1, "missing field `aivis`"},
    {"MissingInInlineTable", "voicevox = { exe_path = \"x\" }\n", 1, 12, "missing field `url`"},
    {"MissingInDottedTable", "voicevox.exe_path = \"x\"\n", 1, 1, "missing field `url`"},
    {"MissingInImplicitTable", "[audio.early_reflections]\n", 1, 1, "missing field `sample_rate`"},
    {"ArrayOfTablesIsPositional", "[[voicevox]]\nurl = \"x\"\n", 1, 1, "invalid type: map, expected a string"},
    {"DateTimeRecord", "voicevox = 1979-05-27T07:32:00Z\n", 1, 12, "missing field `url`"},
    {"SurfaceNeedsBothKeys", "[audio.early_reflections.floor]\nreflection_coeff = 0.5\n", 1, 1,
     "missing field `absorption_cutoff_hz`"},
    {"NoEngineVolumeOffsets", audio_without("engine_volume_offsets"), 7, 1,
     "missing field `engine_volume_offsets`"},
    {"NoReferenceGain", audio_without("reference_gain_db"), 7, 1, "missing field `reference_gain_db`"},

    // Values of the wrong kind, placed at the value.
    {"U32FromFloat", "[audio]\nsample_rate = 4.5\n", 2, 15, "invalid type: floating point `4.5`, expected u32"},
    {"U32Negative", "[audio]\nsample_rate = -1\n", 2, 15, "invalid value: integer `-1`, expected u32"},
    {"U32TooLarge", "[audio]\nsample_rate = 4294967296\n", 2, 15,
     "invalid value: integer `4294967296`, expected u32"},
    {"U64Negative", "[http]\nconnect_timeout_s = -5\n", 2, 21, "invalid value: integer `-5`, expected u64"},
    {"OptionalU64", "[xtts]\nstartup_timeout_s = 1.0\n", 2, 21,
     "invalid type: floating point `1.0`, expected u64"},
    {"Usize", "[concurrency]\nvoicevox = -1\n", 2, 12, "invalid value: integer `-1`, expected usize"},
    {"EngineLimitZero", "[concurrency]\nxtts = 0\n", 2, 8,
     "invalid value: integer `0`, expected a usize of at least 1 (the number of lines at a time)"},
    {"ConnectTimeoutZero", "[http]\nconnect_timeout_s = 0\n", 2, 21,
     "invalid value: integer `0`, expected a u64 of at least 1 second"},
    {"RequestTimeoutZero", "http = { request_timeout_s = 0 }\n", 1, 30,
     "invalid value: integer `0`, expected a u64 of at least 1 second"},
    {"UsizeFromString", "[concurrency]\naudio_process = \"4\"\n", 2, 17,
     "invalid type: string \"4\", expected usize"},
    {"F64FromBoolean", "[bgm]\ncrossfade_s = true\n", 2, 15, "invalid type: boolean `true`, expected f64"},
    {"F64FromDateTime", "[bgm]\ncrossfade_s = 07:32:00\n", 2, 15, "invalid type: map, expected f64"},
    {"TextFromInteger", "[aivis]\nurl = 5\n", 2, 7, "invalid type: integer `5`, expected a string"},
    {"OptionalText", "[aivis]\nexe_path = [\"a\"]\n", 2, 12, "invalid type: sequence, expected a string"},
    {"Texts", "[aivis]\nargs = \"-v\"\n", 2, 8, "invalid type: string \"-v\", expected a sequence"},
    {"TextsElement", "[aivis]\nargs = [\"-v\", 2]\n", 2, 15, "invalid type: integer `2`, expected a string"},
    {"Boolean", "[export]\nfcpxml_2997fps = 1\n", 2, 18, "invalid type: integer `1`, expected a boolean"},
    {"RecordFromString", "voicevox = \"http://x\"\n", 1, 12,
     "invalid type: string \"http://x\", expected struct EngineUrl"},
    {"RecordFromInteger", "[audio]\nearly_reflections.floor = 3\n", 2, 27,
     "invalid type: integer `3`, expected struct MaterialConfig"},
    {"RecordFromFloat", "http = 1.5\n", 1, 8, "invalid type: floating point `1.5`, expected struct HttpConfig"},
    {"RecordFromBoolean", "export = false\n", 1, 10, "invalid type: boolean `false`, expected struct ExportConfig"},
    {"RecordElementOfTables", "[[bgm]]\ncrossfade_s = 1\n", 1, 1, "invalid type: map, expected f64"},
    {"MapFromArray", "[audio]\nengine_volume_offsets = []\n", 2, 25, "invalid type: sequence, expected a map"},
    {"MapValue", "[audio]\nengine_volume_offsets = { aivis = 1, xtts = \"loud\" }\n", 2, 45,
     "invalid type: string \"loud\", expected f64"},
    {"MapFromDateTime", "[audio]\nengine_volume_offsets = 1979-05-27T07:32:00.250+09:00\n", 2, 25,
     "invalid type: string \"1979-05-27T07:32:00.25+09:00\", expected f64"},
    {"PairFromTable", "[audio.early_reflections]\nlistener_offset = { x = 1 }\n", 2, 19,
     "invalid type: map, expected an array of length 2"},
    {"PairElement", "[audio.early_reflections]\nlistener_offset = [0, \"1\"]\n", 2, 23,
     "invalid type: string \"1\", expected f64"},

    // Arrays too short.
    {"PairTooShort", "[audio.early_reflections]\nlistener_offset = [1.0]\n", 2, 19,
     "invalid length 1, expected an array of length 2"},
    {"TripleTooShort", "[audio.early_reflections]\nroom_dims_max = []\n", 2, 17,
     "invalid length 0, expected an array of length 3"},
    {"ShortElementCheckedFirst", "[audio.early_reflections]\nroom_dims_min = [true]\n", 2, 18,
     "invalid type: boolean `true`, expected f64"},
    {"EngineUrlTooShort", "voicevox = []\n", 1, 12, "invalid length 0, expected struct EngineUrl with 4 elements"},
    {"AudioTooShort", "audio = [48000, 0.2]\n", 1, 9, "invalid length 2, expected struct AudioConfig with 13 elements"},
    {"MaterialTooShort", "audio.early_reflections.side_walls = [0.5]\n", 1, 38,
     "invalid length 1, expected struct MaterialConfig with 2 elements"},
    {"ConcurrencyTooShort", "concurrency = [1, 1, 1]\n", 1, 15,
     "invalid length 3, expected struct ConcurrencyConfig with 4 elements"},
    {"BgmTooShort", "bgm = [1]\n", 1, 7, "invalid length 1, expected struct BgmConfig with 2 elements"},
    {"PositionalElement", "voicevox = [\"v\", 5]\n", 1, 18, "invalid type: integer `5`, expected a string"},

    // Found words.
    {"WholeFloat", "[audio]\nsample_rate = 48000.0\n", 2, 15, "invalid type: floating point `48000.0`, expected u32"},
    {"LargeFloat", "[audio]\nsample_rate = 1e20\n", 2, 15,
     "invalid type: floating point `100000000000000000000.0`, expected u32"},
    {"NegativeZero", "[audio]\nsample_rate = -0.0\n", 2, 15, "invalid type: floating point `-0.0`, expected u32"},
    {"Infinity", "[audio]\nsample_rate = inf\n", 2, 15, "invalid type: floating point `inf`, expected u32"},
    {"NegativeInfinity", "[audio]\nsample_rate = -inf\n", 2, 15, "invalid type: floating point `-inf`, expected u32"},
    {"NotANumber", "[audio]\nsample_rate = nan\n", 2, 15, "invalid type: floating point `NaN`, expected u32"},
    {"StringEscapesShown", R"(voicevox = "a\"b\\c\td\u0000\u0001\u007f\r\n\u3000\u200B\u0301x'é日ｶﾞ")", 1, 12,
     R"(invalid type: string "a\"b\\c\td\0\u{1}\u{7f}\r\n\u{3000}\u{200b}\u{301}x'é日ｶ\u{ff9e}", expected struct EngineUrl)"},

    // The first error in file order wins, whatever the keys' sort order.
    {"FileOrderOfTables", "[xtts]\nurl = 1\n[aivis]\nurl = 2\n", 2, 7, "invalid type: integer `1`, expected a string"},
    {"FileOrderOfKeys", "[audio]\nsound_speed = \"a\"\nmic_angle = \"b\"\n", 2, 15,
     "invalid type: string \"a\", expected f64"},
    {"FirstAppearanceOrders", "[audio.early_reflections]\nenabled = 1\n[bgm]\ncrossfade_s = \"x\"\n[audio]\n", 2, 11,
     "invalid type: integer `1`, expected a boolean"},
    {"PresentEntriesBeforeMissingKeys", "[voicevox]\nexe_path = 5\n", 2, 12,
     "invalid type: integer `5`, expected a string"},
    {"DepthFirst", "[audio]\nearly_reflections = { floor = { reflection_coeff = \"a\" } }\nsample_rate = -1\n", 2, 52,
     "invalid type: string \"a\", expected f64"},
    {"ErrorEndsTheMapping", "[voicevox]\nurl = 1\nexe_path = 2\n", 2, 7, "invalid type: integer `1`, expected a string"},

    // Columns count characters, not bytes.
    {"ColumnInCharacters", "voicevox = { \"名前\" = \"声\", url = 5 }\n", 1, 32,
     "invalid type: integer `5`, expected a string"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Mapping, ConfigError, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(ConfigReport, Layout) {
  auto config = parse_config("[audio]\n\nsample_rate = 4.5\n");
  ASSERT_FALSE(config);
  // Header, an empty gutter line, the quoted line after its number and " | ", then the marker
  // line; with column 15 the first caret sits under the fifteenth character, and the three carets
  // cover 4.5.
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 3, column 15\n"
            "  |\n"
            "3 | sample_rate = 4.5\n"
            "  |               ^^^\n"
            "invalid type: floating point `4.5`, expected u32");
  // The whole report is in the message, with no chained causes.
  EXPECT_TRUE(config.error().causes().empty());

  // A missing key marks the table header; the gutter widens with the line number.
  std::string text(9, '\n');
  text += "[aivis]\r\nexe_path = \"a\"\r\n";
  config = parse_config(text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 10, column 1\n"
            "   |\n"
            "10 | [aivis]\n"
            "   | ^^^^^^^\n"
            "missing field `url`");

  // The top-level table stands at the file's start; a value spanning lines is
  // marked to the end of its first line; multi-byte text before it counts once.
  config = parse_config("");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `voicevox`");
  config = parse_config("[\"音声\"]\n[audio]\nengine_volume_offsets = [1,\n  2]\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 3, column 25\n"
            "  |\n"
            "3 | engine_volume_offsets = [1,\n"
            "  |                         ^^^\n"
            "invalid type: sequence, expected a map");
}

TEST(ConfigReport, SyntaxErrorsComeBeforeMapping) {
  // A duplicate key refused by the reader, with a mapping error before it.
  auto config = parse_config("[audio]\nsample_rate = 1.5\nsample_rate = 2\n");
  ASSERT_FALSE(config);
  const std::string& report = config.error().message();
  EXPECT_TRUE(report.starts_with("TOML parse error at line 3, column ")) << report;
  EXPECT_NE(report.find("\n3 | sample_rate = 2\n"), std::string::npos) << report;
  // find and rfind differing means sample_rate occurs at least twice: once in the quoted line and
  // again in the reader's message.
  EXPECT_NE(report.find("sample_rate"), report.rfind("sample_rate")) << report;

  config = parse_config("[voicevox]\nurl = \"x\nabc\n");
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("TOML parse error at line 2, column ")) << config.error().message();
}

TEST(ConfigRead, Utf8AndFileErrors) {
  // Invalid UTF-8 in a value is refused with a fixed message and no position.
  EXPECT_EQ(parse_config("[voicevox]\nurl = \"\xFF\"\n").error().message(), "stream did not contain valid UTF-8");

  const test::TempDir temp("krn_config");
  const std::filesystem::path& dir = temp.path();
  // The invalid bytes sit inside a comment, yet the whole file is still refused.
  std::ofstream(dir / "bad.toml", std::ios::binary) << "# \xC3\x28\n";
  // The byte order mark ahead of minimal must not stop the file from loading.
  std::ofstream(dir / "ok.toml", std::ios::binary) << "\xEF\xBB\xBF" << minimal;

  EXPECT_EQ(load_config(dir / "bad.toml").error().message(), "stream did not contain valid UTF-8");
  // Failures to open the file carry the system's text and error number.
  EXPECT_EQ(load_config(dir / "missing.toml").error().message(), "No such file or directory (os error 2)");
  // Passing the directory itself is refused as well.
  EXPECT_EQ(load_config(dir).error().message(), "Is a directory (os error 21)");
  auto ok = load_config(dir / "ok.toml");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bgm.crossfade_s, 2.0);
}

TEST(ConfigRead, DemoConfigLoads) {
  // KRN_SOURCE_DIR names the source tree, so the test reads the demo configuration in place.
  auto config = load_config(std::filesystem::path(KRN_SOURCE_DIR) / "examples/demo/config.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->voicevox.url, "http://127.0.0.1:50021");
  EXPECT_EQ(config->aivis.url, "http://127.0.0.1:10101");
  EXPECT_EQ(config->xtts.url, "http://127.0.0.1:8020");
  EXPECT_EQ(config->audio.sample_rate, 48000u);
  EXPECT_EQ(config->audio.microphone_spacing, 0.2);
  EXPECT_EQ(config->audio.sound_speed, 343.0);
  EXPECT_EQ(config->audio.engine_volume_offsets.size(), 3u);
  EXPECT_EQ(config->concurrency.voicevox, 2u);
  EXPECT_EQ(config->concurrency.aivis, 2u);
  EXPECT_EQ(config->concurrency.xtts, 1u);
  EXPECT_EQ(config->concurrency.audio_process, 0u);
  expect_material(config->audio.early_reflections.front_wall, 0.85, 10000.0);
}

}  // namespace
}  // namespace krn::core
