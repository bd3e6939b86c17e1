/*
 * Answers questions about files through stat and fstat: whether a path exists or is a regular
 * file, a file's device and inode pair, whether a name is found in a PATH folder, and an open
 * stream's size or folder status. No call keeps state.
 */
#include "krn/platform/files.hpp"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace krn::platform {

namespace {

bool stat_open(std::FILE* file, struct stat& info) { return ::fstat(::fileno(file), &info) == 0; }

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// An unset PATH gives false. An empty folder entry tests the bare name, so it is looked up in the
// working folder. Each folder tries the name alone, then with each extension in order.
bool found_on_path(const std::string& name, const std::vector<std::string>& extensions) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (std::string_view rest = path;;) {
    const std::size_t end = rest.find(':');
    const std::string_view folder = rest.substr(0, end);
    std::string joined = folder.empty() ? name : (std::filesystem::path(folder) / name).string();
    if (regular_file_exists(joined)) return true;
    for (const auto& extension : extensions)
      if (regular_file_exists(joined + extension)) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> open_file_size(std::FILE* file) {
  struct stat info;
  // A negative size gives nullopt instead of wrapping to a huge unsigned value.
  if (!stat_open(file, info) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool open_file_is_folder(std::FILE* file) {
  struct stat info;
  return stat_open(file, info) && S_ISDIR(info.st_mode);
}

// False for a background job, whose process group is not the terminal's foreground group.
bool stdin_is_foreground_terminal() { return ::isatty(STDIN_FILENO) != 0 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

}  // namespace krn::platform
