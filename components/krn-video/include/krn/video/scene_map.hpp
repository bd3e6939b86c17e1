#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "krn/core/error.hpp"

// scene_map.json: which picture or clip each paragraph shows.
namespace krn::video {

struct ParagraphEntry {
  std::uint64_t index = 0;
  std::optional<std::string> type;
  std::optional<std::string> path;
  std::optional<std::string> image;

  bool operator==(const ParagraphEntry&) const = default;
};

struct SceneMap {
  std::vector<ParagraphEntry> paragraphs;
  std::optional<std::string> default_image;

  bool operator==(const SceneMap&) const = default;
};

struct SceneAsset {
  std::string path;
  bool is_video = false;
  std::optional<double> video_duration_s;
  // For a picture, once probed: the demuxer that ffmpeg reads it with.
  std::optional<std::string> demuxer{};

  bool operator==(const SceneAsset&) const = default;
};

Result<SceneMap> load_scene_map(const std::filesystem::path& path);

// The JSON text as a scene map; errors end with their line and column.
Result<SceneMap> parse_scene_map(std::string_view text);

// One asset per paragraph 1..count, falling back to the default image.
Result<std::vector<SceneAsset>> resolve_scene_assets(const SceneMap& map, std::uint64_t count);

// The folder that relative asset paths are read against: the scene map's
// canonical folder, or "." when the path has none.
std::filesystem::path asset_base_dir(const std::filesystem::path& scene_map_path);

// An absolute asset path as it is, any other joined to the base folder.
std::string resolve_asset_path(const std::filesystem::path& base_dir, const std::string& path);

// Asset paths that cannot be found, in paragraph order with repeats.
std::vector<std::string> missing_assets(std::span<const SceneAsset> assets);

Result<void> check_assets_exist(std::span<const SceneAsset> assets);

}  // namespace krn::video
