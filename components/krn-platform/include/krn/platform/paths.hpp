#pragma once

#include <filesystem>
#include <optional>

#include <tl/expected.hpp>

#include "krn/platform/owned_fd.hpp"

namespace krn::platform {

// The per-user folder for application state: LOCALAPPDATA when set, else
// XDG_STATE_HOME (when absolute), else $HOME/.local/state. Empty values count
// as unset; none when no folder can be determined.
std::optional<std::filesystem::path> local_app_data();

// The per-user folder for the engine start-up locks and lifetime tokens:
// /tmp/kestrune-<uid>, whatever the environment says, so that every instance
// of one user finds the same files. Tests alone name another one in
// KRN_TEST_PRIVATE_FOLDER (an absolute path).
std::filesystem::path private_runtime_folder();

struct PrivateFolderError {
  enum class Kind {
    os,              // it could not be created or opened: `error` is the errno
    not_owned,       // owned by another user
    open_to_others,  // group or others may write to it
  };
  Kind kind;
  int error = 0;
};

// Opens the folder, creating it (mode 0700, parents as needed) when absent;
// refused unless it is a real folder of this user that nobody else may
// write to. Names opened in it are then safe from other users' links.
tl::expected<OwnedFd, PrivateFolderError> open_private_folder(const std::filesystem::path& folder);

// The running program's executable, when the system can tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace krn::platform
