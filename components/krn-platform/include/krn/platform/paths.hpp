#pragma once

#include <filesystem>
#include <optional>

namespace krn::platform {

// The per-user folder for application state: LOCALAPPDATA when set, else
// XDG_STATE_HOME (when absolute), else $HOME/.local/state. Empty values count
// as unset; none when no folder can be determined.
std::optional<std::filesystem::path> local_app_data();

// The running program's executable, when the system can tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace krn::platform
