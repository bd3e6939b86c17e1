#include "batch.hpp"

#include <filesystem>
#include <map>

#include "krn/core/file_error.hpp"
#include "krn/core/log.hpp"
#include "krn/core/text_file.hpp"
#include "krn/platform/files.hpp"
#include "logging/log_targets.hpp"
#include "project.hpp"

namespace krn::app {

namespace {

void log_project_failure(const std::string& project, const Error* error) {
  if (error) log::error(kRunLogTarget, "--- 失敗: {} — {} ---", project, error->one_line());
}

Error invalid_script_name(const std::filesystem::path& script) {
  return Error(fmt::format("台本ファイル名が不正です: {}", core::path_text(script)));
}

// The project folder of each script of the batch that got one: by its
// resolved path before it is made, so a link to a folder and the folder are
// one, and by its identity once it exists, so every spelling of it is.
struct UsedFolders {
  std::map<std::filesystem::path, std::filesystem::path> by_path;
  std::map<platform::FileId, std::filesystem::path> by_id;
};

std::filesystem::path resolved_path(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : resolved;
}

Error shared_folder(const std::filesystem::path& folder, const std::filesystem::path& earlier,
                    const std::filesystem::path& script) {
  return Error(fmt::format("出力フォルダ {} が先の台本 {} と重複しています: {}", core::path_text(folder),
                           core::path_text(earlier), core::path_text(script)));
}

// Everything of one project from its name to its end. Returns the project's
// error, or none on success.
std::optional<Error> run_project(const ScriptEntry& entry,
                                 const std::shared_ptr<const engines::EngineRegistry>& engines,
                                 const core::Config& config, const std::shared_ptr<RunLogSlot>& run_log,
                                 UsedFolders& used, std::stop_token stop) {
  const std::string project = entry.script.stem().string();
  // "." and ".." would name the script's folder or its parent, not a folder of its own.
  if (project.empty() || project == "." || project == ".." || !core::is_valid_utf8(project))
    return invalid_script_name(entry.script);

  std::filesystem::path parent = entry.script.parent_path();
  const std::filesystem::path output_dir = (parent.empty() ? std::filesystem::path(".") : parent) / project;
  auto [owner, fresh] = used.by_path.try_emplace(resolved_path(output_dir), entry.script);
  if (!fresh) return shared_folder(output_dir, owner->second, entry.script);
  if (auto made = create_folders(output_dir); !made) return made.error();
  if (auto id = platform::file_id(output_dir)) {
    auto [earlier, first] = used.by_id.try_emplace(*id, entry.script);
    if (!first) return shared_folder(output_dir, earlier->second, entry.script);
  }

  auto file = open_run_log(output_dir);
  if (!file) return file.error();
  set_run_log(*run_log, std::move(*file));
  RunLogGuard guard(run_log);

  log::info(kAppTarget, "--- Project: {} ---", project);
  log::info(kAppTarget, "Output Directory: {}", output_dir.string());
  for (const auto& warning : entry.warnings)
    log::warn(kAppTarget, "パース警告 [{}行目]: {}", warning.line, warning.message);

  std::optional<Error> error;
  if (auto context = prepare_project_output(engines, config, output_dir); !context) {
    error = context.error();
  } else if (auto generated = generate_project(std::nullopt, *context, entry.scenes, std::nullopt, stop); !generated) {
    error = generated.error();
  } else {
    log::info(kAppTarget, "--- 完了: {} ---", project);
  }
  // An interrupted project leaves no failure line in its run.log.
  if (!stop.stop_requested()) log_project_failure(project, error ? &*error : nullptr);
  return error;
}

}  // namespace

std::optional<BatchOutcome> run_projects(std::vector<ScriptEntry> entries, std::vector<ScriptFailure> failures,
                                         std::shared_ptr<const engines::EngineRegistry> engines,
                                         const core::Config& config, const std::shared_ptr<RunLogSlot>& run_log,
                                         std::stop_token stop) {
  BatchOutcome outcome{std::move(failures), 0};
  const std::size_t n = entries.size();
  UsedFolders used;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.stop_requested()) return std::nullopt;
    const auto& script = entries[i].script;
    log::info(kAppTarget, "[{}/{}] 処理開始: {}", i + 1, n, core::path_text(script));
    std::optional<Error> error = run_project(entries[i], engines, config, run_log, used, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (error) {
      log::error(kAppTarget, "処理失敗 {}: {}", core::path_text(script), error->one_line());
      outcome.failures.push_back(ScriptFailure{script, error->one_line()});
    } else {
      ++outcome.succeeded;
      log::info(kAppTarget, "[{}/{}] 完了: {}", i + 1, n, core::path_text(script));
    }
  }
  return outcome;
}

}  // namespace krn::app
