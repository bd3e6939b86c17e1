/*
 * Finds a VOICEVOX or AivisSpeech engine executable. A configured value is kept when it names an
 * existing file or, as a bare name, is found on PATH. Otherwise fixed install folders under
 * environment-variable bases are tried in order, and the first existing file named run wins. When
 * nothing is found the configured value comes back unchanged, possibly empty.
 */
#include "krn/engines/discover.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "krn/core/log.hpp"
#include "krn/core/text_file.hpp"
#include "krn/platform/files.hpp"

namespace krn::engines {
namespace {

constexpr std::string_view kTarget = "krn_engines::discover";
constexpr const char* kEngineFile = "run";

struct InstallRow {
  const char* variable;
  std::vector<const char*> folders;
};

// Any engine other than voicevox gets the aivis rows; the caller lets only those two names
// through. Rows are tried in listed order, so an earlier base wins when several hold an engine.
const std::vector<InstallRow>& install_rows(std::string_view engine) {
  static const std::vector<InstallRow> voicevox = {
      {"APPDATA", {"voicevox", "vvpp-engines", "VOICEVOX_Engine+074fc39e-678b-4c13-8916-ffca8d505d1d"}},
      {"LOCALAPPDATA", {"voicevox", "vvpp-engines", "VOICEVOX_Engine+074fc39e-678b-4c13-8916-ffca8d505d1d"}},
      {"ProgramFiles", {"VOICEVOX", "vv-engine"}},
      {"LOCALAPPDATA", {"Programs", "VOICEVOX", "vv-engine"}},
  };
  static const std::vector<InstallRow> aivis = {
      {"ProgramFiles", {"AivisSpeech", "AivisSpeech-Engine"}},
      {"LOCALAPPDATA", {"Programs", "AivisSpeech", "AivisSpeech-Engine"}},
  };
  return engine == "voicevox" ? voicevox : aivis;
}

// A regular file, following links; anything that cannot be looked at is not.
bool exists(const std::string& path) { return platform::regular_file_exists(path); }

std::vector<std::string> install_candidates(std::string_view engine) {
  std::vector<std::string> out;
  for (const InstallRow& row : install_rows(engine)) {
    const char* base = std::getenv(row.variable);
    // An unset variable skips its row, so the candidate list can be empty.
    if (!base) continue;
    std::filesystem::path path(base);
    for (const char* folder : row.folders) path /= folder;
    out.push_back((path / kEngineFile).string());
  }
  return out;
}

// Empty pieces are kept: "a;;b" gives a, an empty piece and b, and an empty text gives one empty
// piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<std::string> path_extensions() {
  const char* value = std::getenv("PATHEXT");
  // An unset or non-UTF-8 PATHEXT falls back to .EXE alone; empty pieces left by stray separators
  // are dropped.
  if (!value || !core::is_valid_utf8(value)) return {".EXE"};
  std::vector<std::string> out;
  for (auto& piece : split(value, ';'))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

bool found_on_path(const std::string& name) { return platform::found_on_path(name, path_extensions()); }

}  // namespace

std::optional<std::string> discover_exe_path(std::string_view engine, const std::optional<std::string>& configured) {
  if (engine != "voicevox" && engine != "aivis") return configured;
  const auto candidates = install_candidates(engine);

  if (configured) {
    // A slash or backslash anywhere makes the value a path that is checked directly; otherwise it
    // is looked for on PATH.
    bool is_path = configured->find_first_of("/\\") != std::string::npos;
    if (is_path ? exists(*configured) : found_on_path(*configured)) return configured;
    log::warn(kTarget, "[{}] exe_path が見つかりません。インストール済みのエンジンを探します: {}", engine, *configured);
  }
  for (const auto& candidate : candidates) {
    if (exists(candidate)) {
      log::info(kTarget, "[{}] エンジンの実行ファイルを自動検出しました: {}", engine, candidate);
      return candidate;
    }
  }
  return configured;
}

}  // namespace krn::engines
