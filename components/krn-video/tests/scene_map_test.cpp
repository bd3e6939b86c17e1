/*
 * Tests the scene-map chain. parse_scene_map reads JSON in object or positional-array form.
 * resolve_scene_assets turns the map and a paragraph count into one SceneAsset per paragraph.
 * resolve_asset_path and asset_base_dir place relative paths, and missing_assets and
 * check_assets_exist report files that do not exist. Parse errors carry a line and column, nesting
 * depth is bounded, and resolving reports duplicate, out-of-range, empty or badly typed entries by
 * paragraph number.
 */
#include "krn/video/scene_map.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::video {
namespace {

// Unknown keys are ignored at any depth, and null equals absent. An entry's fields are index,
// type, path and image, in that order, whether given by name or as a four-element array. The whole
// map may be an array of paragraphs and default image. An index may reach the 64-bit maximum.
TEST(ParseSceneMap, AcceptedForms) {
  struct Case {
    const char* json;
    SceneMap expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" {\"default_image\": \"bg.png\"} ", {{}, "bg.png"}},
      {R"({"default_image": null, "paragraphs": []})", {}},
      {R"({"extra": {"a": [1, {"b": null}]}, "paragraphs": [
           {"index": 2, "type": "video", "path": "c.mp4", "note": [true]},
           {"index": 1, "image": "a.png", "type": null, "path": null}]})",
       {{{2, "video", "c.mp4", std::nullopt}, {1, std::nullopt, std::nullopt, "a.png"}}, std::nullopt}},
      {R"([[[3, null, null, "x.png"]], "bg.png"])", {{{3, std::nullopt, std::nullopt, "x.png"}}, "bg.png"}},
      {"[]", {}},
      {R"({"paragraphs": [{"index": 18446744073709551615, "path": "p"}]})",
       {{{18446744073709551615ULL, std::nullopt, "p", std::nullopt}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto map = parse_scene_map(c.json);
    ASSERT_TRUE(map) << c.json << ": " << map.error().one_line();
    EXPECT_EQ(*map, c.expected) << c.json;
  }
}

// A duplicate key is an error rather than last-one-wins. A positional entry needs exactly four
// elements, and the positional map allows at most two. Text after the value is a syntax error.
// Empty input reports column 0.
TEST(ParseSceneMap, ErrorsNameLineAndColumn) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"{\"paragraphs\": [],\n \"paragraphs\": []}", "duplicate field `paragraphs` at line 2 column 13"},
      {R"({"paragraphs": [{"index": 1, "path": "a", "path": "b"}]})", "duplicate field `path` at line 1 column 48"},
      {R"({"paragraphs": [{"path": "a"}]})", "missing field `index` at line 1 column 29"},
      {R"({"paragraphs": [{"index": -1}]})",
       "invalid value: integer `-1`, expected an unsigned integer at line 1 column 28"},
      {R"({"paragraphs": [{"index": 1.5}]})",
       "invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 29"},
      {R"({"paragraphs": [{"index": "1"}]})",
       "invalid type: string \"1\", expected an unsigned integer at line 1 column 29"},
      {R"({"paragraphs": [{"index": 1e2}]})",
       "invalid type: floating point `1e2`, expected an unsigned integer at line 1 column 29"},
      {R"({"paragraphs": [[1, "image", "a.png"]]})",
       "invalid length 3, expected struct ParagraphEntry with 4 elements at line 1 column 37"},
      {R"({"paragraphs": {}})", "invalid type: map, expected a sequence at line 1 column 16"},
      {R"({"paragraphs": null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"default_image": 5})", "invalid type: integer `5`, expected a string or null at line 1 column 19"},
      {R"({"paragraphs": [{"index": 1, "type": true}]})",
       "invalid type: boolean `true`, expected a string or null at line 1 column 41"},
      {R"([[], null, 3])", "invalid length 3, expected fewer elements in array at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct SceneMap at line 1 column 3"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 column "
       "4"},
      {"{\n  \"paragraphs\": [,]\n}",
       "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at line 2 column 18"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
  };
  for (const auto& c : cases) {
    auto map = parse_scene_map(c.json);
    ASSERT_FALSE(map) << c.json;
    EXPECT_EQ(map.error().one_line(), c.message) << c.json;
  }
}

TEST(ParseSceneMap, NestingIsBounded) {
  auto nested = [](std::string head, size_t depth, bool closed) {
    std::string text = head + std::string(depth, '[');
    if (closed) text += std::string(depth, ']') + "}";
    return text;
  };
  // The root object is one level: 127 arrays inside an ignored key fill the bound.
  EXPECT_TRUE(parse_scene_map(nested("{\"x\": ", 127, true)));
  struct Case {
    std::string json;
    const char* message;
  };
  const std::vector<Case> cases = {
      {nested("{\"x\": ", 128, true), "recursion limit exceeded at line 1 column 134"},
      {nested("{\n\"paragraphs\": [{\"index\": 1, \"note\": ", 200, false),
       "recursion limit exceeded at line 2 column 162"},
      {nested("{\"x\": ", 1 << 20, false), "recursion limit exceeded at line 1 column 134"},
  };
  for (const auto& c : cases) {
    auto map = parse_scene_map(c.json);
    ASSERT_FALSE(map) << c.json.substr(0, 40);
    EXPECT_EQ(map.error().one_line(), c.message);
  }
}

TEST(LoadSceneMap, UnreadableFile) {
  auto missing = load_scene_map("/nonexistent/scene_map.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            "scene_map.json を読めません /nonexistent/scene_map.json: No such file or directory (os error 2)");
  // The OS error is part of the message itself, so no separate causes are attached.
  EXPECT_TRUE(missing.error().causes().empty());
}

SceneMap map_of(std::vector<ParagraphEntry> entries, std::optional<std::string> default_image = std::nullopt) {
  return {std::move(entries), std::move(default_image)};
}

// Paragraphs without an entry take the default image as a non-video asset. The entry for 3 uses
// its path and is a video even though it also has an image. The entry for 1 has type video but
// only an image, so it becomes a non-video asset. A path with no type counts as an image.
TEST(ResolveSceneAssets, OneAssetPerParagraph) {
  auto defaults = resolve_scene_assets(map_of({}, "bg.png"), 3);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (std::vector<SceneAsset>(3, {"bg.png", false, std::nullopt})));

  auto mixed = resolve_scene_assets(
      map_of({{3, "video", "c.mp4", "ignored.png"}, {1, "video", std::nullopt, "a.png"}}, "bg.png"), 3);
  ASSERT_TRUE(mixed) << mixed.error().one_line();
  EXPECT_EQ(*mixed,
            (std::vector<SceneAsset>{
                {"a.png", false, std::nullopt}, {"bg.png", false, std::nullopt}, {"c.mp4", true, std::nullopt}}));

  auto path_without_type = resolve_scene_assets(map_of({{1, std::nullopt, "p.png", std::nullopt}}), 1);
  ASSERT_TRUE(path_without_type);
  EXPECT_EQ(*path_without_type, (std::vector<SceneAsset>{{"p.png", false, std::nullopt}}));
}

TEST(ResolveSceneAssets, Errors) {
  struct Case {
    SceneMap map;
    std::uint64_t count;
    const char* message;
  };
  // An entry with neither path nor image is an error even when a default exists. Indices count
  // from 1 up to the paragraph count. type must be exactly "image" or "video", so "Video" is
  // rejected.
  const std::vector<Case> cases = {
      {map_of({}), 1, "scene_map.json: 段落番号 1 に対応するアセットが無く、default_image も設定されていません"},
      {map_of({{1, std::nullopt, "a.png", std::nullopt}}), 2,
       "scene_map.json: 段落番号 2 に対応するアセットが無く、default_image も設定されていません"},
      // The duplicate is found in the first pass, before the later entry's range.
      {map_of({{1, "Video", "a", std::nullopt},
               {1, std::nullopt, "b", std::nullopt},
               {9, std::nullopt, "c", std::nullopt}}),
       2, "scene_map.json: 段落番号 1 が重複しています"},
      {map_of({{2, "image", std::nullopt, std::nullopt}}), 2,
       "scene_map.json: 段落番号 2 に path も image もありません"},
      {map_of({{0, std::nullopt, "a", std::nullopt}}, "bg"), 3,
       "scene_map.json: 段落番号 0 はSRTの段落数(1..3)の範囲外です"},
      {map_of({{4, std::nullopt, "a", std::nullopt}}, "bg"), 3,
       "scene_map.json: 段落番号 4 はSRTの段落数(1..3)の範囲外です"},
      {map_of({{1, "Video", "a", std::nullopt}}, "bg"), 1,
       "scene_map.json: 段落番号 1 の type が不正です: Video (有効な値: image, video)"},
  };
  for (const auto& c : cases) {
    auto assets = resolve_scene_assets(c.map, c.count);
    ASSERT_FALSE(assets) << c.message;
    EXPECT_EQ(assets.error().one_line(), c.message);
  }
}

class AssetFiles : public ::testing::Test {
 protected:
  const test::TempDir temp_{"krn-scene"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(AssetFiles, RelativePathsFollowTheCanonicalSceneMapFolder) {
  std::filesystem::create_directories(dir_ / "real");
  std::ofstream(dir_ / "real" / "scene_map.json") << "{}";
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");

  // The base is the canonical folder of the map, with symlinks followed, so "link" resolves to
  // "real". A map that cannot be resolved gives "." as the base.
  std::filesystem::path base = asset_base_dir(dir_ / "link" / "scene_map.json");
  EXPECT_EQ(base, std::filesystem::canonical(dir_ / "real"));
  // Relative paths are joined to the base. Absolute paths come back unchanged.
  EXPECT_EQ(resolve_asset_path(base, "img/a.png"), (base / "img/a.png").string());
  EXPECT_EQ(resolve_asset_path(base, "/abs/a.png"), "/abs/a.png");
  EXPECT_EQ(asset_base_dir("no_such_map.json"), ".");
}

TEST_F(AssetFiles, MissingAssetsListedPerParagraph) {
  std::ofstream(dir_ / "here.png") << "x";
  std::string here = (dir_ / "here.png").string();
  std::string gone = (dir_ / "gone.png").string();
  EXPECT_TRUE(check_assets_exist(std::vector<SceneAsset>{{here, false, std::nullopt}}));

  // Every missing entry is listed in paragraph order, repeats included, joined by ", ".
  std::vector<SceneAsset> assets = {{gone, false, std::nullopt},
                                    {here, false, std::nullopt},
                                    {gone, false, std::nullopt},
                                    {gone, false, std::nullopt}};
  auto checked = check_assets_exist(assets);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().one_line(),
            "scene_map.json が参照するアセットが見つかりません: " + gone + ", " + gone + ", " + gone);
}

TEST_F(AssetFiles, PathWithNulIsMissing) {
  std::ofstream(dir_ / "here.png") << "x";
  // As the JSON reader gives them: the NUL does not end the text.
  auto map = parse_scene_map(R"({"paragraphs": [{"index": 1, "path": "here.png\u0000garbage"}],
                                 "default_image": "\u0000"})");
  ASSERT_TRUE(map) << map.error().one_line();
  auto assets = resolve_scene_assets(*map, 2);
  ASSERT_TRUE(assets);
  // The empty-looking default image resolves to the folder plus "/" and a NUL. The NUL stays
  // inside the std::string, so the path exists as neither file.
  for (auto& asset : *assets) asset.path = resolve_asset_path(dir_, asset.path);
  EXPECT_EQ(missing_assets(*assets),
            (std::vector<std::string>{(dir_ / "here.png").string() + '\0' + "garbage", dir_.string() + "/" + '\0'}));
  auto checked = check_assets_exist(*assets);
  ASSERT_FALSE(checked);
  // In the error text, each NUL is written as the two characters \0.
  EXPECT_EQ(checked.error().one_line(), "scene_map.json が参照するアセットが見つかりません: " +
                                            (dir_ / "here.png").string() + "\\0garbage, " + dir_.string() + "/\\0");
}

}  // namespace
}  // namespace krn::video
