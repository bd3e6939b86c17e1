/*
 * Tests apply_line_params, which layers one dialogue line's numeric parameters over a cast and
 * returns a new Cast. Placement keys add to the cast's pan, distance, volume and height offset.
 * Known engine keys add to the cast's value or to a per-key base and are stored as floats, and any
 * other key replaces its entry. The last test checks that the input cast stays as it was.
 */
#include "krn/core/line_params.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace krn::core {
namespace {

Cast sample_cast() {
  Cast cast;
  cast.role = "先生";
  cast.speaker = "話者A";
  cast.engine = "voicevox";
  cast.params = {{"style", "ノーマル"}, {"memo", "x"}};
  cast.description = "説明";
  cast.pan = 30.0;
  return cast;
}

TEST(LineParams, NoParamsGiveAnExactCopy) {
  Cast cast = sample_cast();
  cast.height = 1.6;
  cast.height_offset = 0.25;
  // An empty map yields a Cast equal to the input, including a set height and height offset.
  EXPECT_EQ(apply_line_params(cast, {}), cast);
}

TEST(LineParams, PlacementKeysAddToTheCast) {
  Cast cast = sample_cast();
  // Worked: pan 30 - 10 = 20, distance from its default 1.0 + 0.5 = 1.5, volume 1.0 - 1 = 0. The
  // height value goes into height_offset and leaves height unset.
  Cast out = apply_line_params(cast, {{"pan", -10}, {"distance", 0.5}, {"volume", -1}, {"height", 0.5}});
  EXPECT_EQ(out.pan, 20.0);
  EXPECT_EQ(out.distance, 1.5);
  EXPECT_EQ(out.volume, 0.0);
  EXPECT_EQ(out.height_offset, 0.5);
  EXPECT_FALSE(out.height);
  EXPECT_EQ(out.params, cast.params);

  cast.height = 1.2;
  // A set height is kept as is; the line's height value only moves the offset.
  EXPECT_EQ(apply_line_params(cast, {{"height", -0.2}}).height, 1.2);
}

TEST(LineParams, EngineKeysAddToTheirBase) {
  struct Case {
    std::string key;
    nlohmann::json cast_value;  // null: the cast has no such entry
    double line_value;
    double expected;
  };
  // Bases read from the table are 1 for speedScale, speed, volumeScale and tempoDynamicsScale, and
  // 0 for pitch, pitchScale and temperature. A cast value that is not a number, such as "fast" or
  // true, falls back to the base, while integers of either signedness count as numbers.
  const Case cases[] = {
      {"speedScale", nullptr, 0.1, 1.1},
      {"speedScale", 1.2, 0.1, 1.2 + 0.1},
      {"speedScale", "fast", 0.1, 1.1},
      {"speedScale", 2, 0.5, 2.5},                 // signed integer
      {"speedScale", std::uint64_t{3}, 0.5, 3.5},  // unsigned integer
      {"speedScale", true, 0.5, 1.5},              // not a number
      {"speed", nullptr, -0.25, 0.75},
      {"pitch", nullptr, 0.05, 0.05},
      {"pitchScale", nullptr, 0.05, 0.05},
      {"volumeScale", nullptr, 0.5, 1.5},
      {"intonationScale", 0.5, 0.5, 1.0},
      {"tempoDynamicsScale", nullptr, -1, 0.0},
      {"temperature", nullptr, 0.2, 0.2},
      {"temperature", 0.7, 0.2, 0.7 + 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.cast_value.dump());
    Cast cast = sample_cast();
    if (!c.cast_value.is_null()) cast.params[c.key] = c.cast_value;
    Cast out = apply_line_params(cast, {{c.key, c.line_value}});
    const nlohmann::json& value = out.params.at(c.key);
    // Whatever the type of the cast's value, the sum is stored as a float.
    EXPECT_TRUE(value.is_number_float());
    EXPECT_EQ(value.get<double>(), c.expected);
  }
}

TEST(LineParams, OtherKeysReplaceAsFloats) {
  Cast cast = sample_cast();
  cast.params["room_size"] = "big";
  // Replacement ignores the old entry's type: the strings room_size and style both become floats,
  // the empty key is accepted, and untouched entries like memo keep their values.
  Cast out = apply_line_params(cast, {{"delay", 200}, {"room_size", 0.4}, {"style", 3}, {"", 1}});
  EXPECT_TRUE(out.params.at("delay").is_number_float());
  EXPECT_EQ(out.params.at("delay"), 200.0);
  EXPECT_EQ(out.params.at("room_size"), 0.4);
  EXPECT_TRUE(out.params.at("style").is_number_float());
  EXPECT_EQ(out.params.at("style"), 3.0);
  EXPECT_EQ(out.params.at(""), 1.0);
  EXPECT_EQ(out.params.at("memo"), "x");
}

TEST(LineParams, SpeedAndSpeedScaleStandSideBySide) {
  // speed and speedScale are separate keys that each add to their own base of 1, and pitch and
  // pitchScale each start from 0.
  Cast out = apply_line_params(sample_cast(), {{"speed", 0.5}, {"speedScale", 0.5}, {"pitch", 1}, {"pitchScale", 2}});
  EXPECT_EQ(out.params.at("speed"), 1.5);
  EXPECT_EQ(out.params.at("speedScale"), 1.5);
  EXPECT_EQ(out.params.at("pitch"), 1.0);
  EXPECT_EQ(out.params.at("pitchScale"), 2.0);
}

TEST(LineParams, NonFiniteSumsBecomeNull) {
  const double max = std::numeric_limits<double>::max();
  Cast cast = sample_cast();
  cast.params["speedScale"] = max;
  // max + max overflows to infinity, and a non-finite sum is stored as JSON null rather than as a
  // number.
  Cast out = apply_line_params(cast, {{"speedScale", max}});
  EXPECT_TRUE(out.params.at("speedScale").is_null());
}

TEST(LineParams, TheCastIsLeftUnchanged) {
  const Cast cast = sample_cast();
  Cast before = cast;
  Cast first = apply_line_params(cast, {{"pan", 5}, {"speedScale", 0.1}});
  Cast second = apply_line_params(cast, {{"pan", -5}});
  EXPECT_EQ(cast, before);
  EXPECT_EQ(first.pan, 35.0);
  EXPECT_EQ(second.pan, 25.0);
  // Each call starts from the original cast, so the second sees pan 30, not 35, and does not
  // inherit the first call's speedScale.
  EXPECT_FALSE(second.params.contains("speedScale"));
}

}  // namespace
}  // namespace krn::core
