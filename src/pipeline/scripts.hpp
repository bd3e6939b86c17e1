#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "krn/core/error.hpp"

namespace krn::app {

// Expands the command line's script arguments: files as they are, folders to
// their regular *.txt files (any ASCII case) in byte order of their names.
// Every file appears once, by canonical path, at its first position.
Result<std::vector<std::filesystem::path>> collect_scripts(std::span<const std::filesystem::path> arguments);

// Whether a folder entry is a script: a regular file (links followed) whose
// extension is "txt" in any ASCII case.
bool is_script_file(const std::filesystem::directory_entry& entry);

// Canonicalises path and appends it to scripts unless it was already taken.
Result<> resolve_script_path(const std::filesystem::path& path, std::set<std::filesystem::path>& taken,
                             std::vector<std::filesystem::path>& scripts);

// The --config value as given, else config.toml beside the executable, else
// config.toml in the working directory.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config,
                                          const std::optional<std::filesystem::path>& executable);

}  // namespace krn::app
