/*
 * Turns command-line arguments into a list of script files, each by canonical path and at most
 * once, and finds the configuration file. Folders are read one level deep, and their .txt files
 * are kept in byte order of name; files named directly are taken whatever their extension.
 */
#include "scripts.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace krn::app {

namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so other bytes must match exactly; "TXT" equals "txt".
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Result<> collect_folder(const fs::path& folder, std::set<fs::path>& taken, std::vector<fs::path>& scripts) {
  std::error_code ec;
  // A folder that cannot be opened fails the whole collection.
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error(ec.value()).wrap(fmt::format("フォルダを読めません: {}", folder.native())));

  std::vector<fs::path> found;
  // An entry that cannot be read ends the listing; what was read is kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_script_file(*it)) found.push_back(it->path());
  }
  // Names compared as bytes: upper-case ASCII before lower-case, a10 before a2.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& path : found) {
    // A script already taken through another argument is skipped, and the first resolution error
    // ends the folder.
    if (auto added = resolve_script_path(path, taken, scripts); !added) return added;
  }
  return {};
}

}  // namespace

bool is_script_file(const fs::directory_entry& entry) {
  std::error_code ec;
  // Follows links; an error reading the entry counts as not a script.
  if (!fs::is_regular_file(entry.path(), ec)) return false;
  // A name whose only dot is its first character has no extension.
  const std::string name = entry.path().filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // "a.TXT" passes; ".txt" and "a.txt.bak" do not.
  return ascii_iequals(std::string_view(name).substr(dot + 1), "txt");
}

Result<> resolve_script_path(const fs::path& path, std::set<fs::path>& taken, std::vector<fs::path>& scripts) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(os_error(ec.value()).wrap(fmt::format("パスを解決できません: {}", path.native())));
  // A repeated canonical path is dropped silently, keeping the position of its first appearance.
  if (taken.insert(canonical).second) scripts.push_back(std::move(canonical));
  return {};
}

Result<std::vector<fs::path>> collect_scripts(std::span<const fs::path> arguments) {
  std::vector<fs::path> scripts;
  std::set<fs::path> taken;
  for (const auto& argument : arguments) {
    std::error_code ec;
    // A status error gives neither a folder nor a file, so a path that cannot be read is reported
    // as not found.
    auto status = fs::status(argument, ec);
    if (fs::is_directory(status)) {
      if (auto added = collect_folder(argument, taken, scripts); !added) return fail(added.error());
    } else if (fs::is_regular_file(status)) {
      if (auto added = resolve_script_path(argument, taken, scripts); !added) return fail(added.error());
    } else {
      return fail(fmt::format("台本パスが見つかりません: {}", argument.native()));
    }
  }
  // Reached when the folders given held no .txt files.
  if (scripts.empty()) return fail("処理対象の台本が見つかりません（.txt が 0 件）");
  return scripts;
}

fs::path resolve_config_path(const std::optional<fs::path>& config, const std::optional<fs::path>& executable) {
  if (config) return *config;
  // Without an explicit path, the file sits beside the executable, or in the working directory
  // when there is no executable path.
  if (executable && executable->has_parent_path()) return executable->parent_path() / "config.toml";
  return "config.toml";
}

}  // namespace krn::app
