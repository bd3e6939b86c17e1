#pragma once

#include <filesystem>

#include "krn/core/error.hpp"

// A failed write of one of the program's files or folders: the system's text
// as the cause of a message that names the path, so that a refused folder
// shows which file was refused.
namespace krn {

Error write_error(Error cause, const std::filesystem::path& file);
Error write_error(int code, const std::filesystem::path& file);
inline Error write_error(const platform::OsError& error, const std::filesystem::path& file) {
  return write_error(error.code, file);
}

// Makes the folder and its missing parents; the error names the folder.
Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace krn
