#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Questions about files that the program asks the system directly.
namespace krn::platform {

// Whether anything is at the path, following links; a name that cannot be
// looked at counts as absent.
bool path_exists(const std::filesystem::path& path);

// Whether the path leads to a regular file, following links.
bool regular_file_exists(const std::filesystem::path& path);

// What every path to one file shares, however it is spelled: a link, a bind
// mount, or other letters' case on a file system that ignores case.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// The identity of the file the path leads to, following links; none when it
// cannot be looked at.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Whether a regular file `name`, or `name` with one of the extensions
// appended, is in a folder of PATH; an empty element is the working folder.
bool found_on_path(const std::string& name, const std::vector<std::string>& extensions);

// The size of the open file, when the system can tell.
std::optional<std::uint64_t> open_file_size(std::FILE* file);

// Whether the open file is a folder.
bool open_file_is_folder(std::FILE* file);

// Whether standard input is a terminal whose foreground process group is
// this process's: only then may a child read it or change its settings
// without being stopped.
bool stdin_is_foreground_terminal();

}  // namespace krn::platform
