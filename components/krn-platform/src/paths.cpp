#include "krn/platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_folder.hpp"

namespace krn::platform {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  if (auto dir = env_path("LOCALAPPDATA")) return dir;
  // Relative XDG values are to be ignored.
  if (auto dir = env_path("XDG_STATE_HOME"); dir && dir->is_absolute()) return dir;
  if (auto home = env_path("HOME")) return *home / ".local" / "state";
  return std::nullopt;
}

std::filesystem::path private_runtime_folder() {
  // Tests keep their locks and tokens out of the user's folder; the name says
  // it is no setting for anyone else.
  if (auto dir = env_path("KRN_TEST_PRIVATE_FOLDER"); dir && dir->is_absolute()) return *dir;
  // The user alone decides it: instances that see different environments
  // still meet at the same files.
  return "/tmp/kestrune-" + std::to_string(::geteuid());
}

int open_private_folder_fd(const char* folder, PrivateFolderError& error) {
  using Kind = PrivateFolderError::Kind;
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) {
    error = {Kind::os, errno};
    return -1;
  }
  // O_NOFOLLOW: a link planted in place of the folder is refused, not followed.
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = {Kind::os, errno};
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = {Kind::os, errno};
  } else if (info.st_uid != ::geteuid()) {
    error = {Kind::not_owned};
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = {Kind::open_to_others};
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

tl::expected<OwnedFd, PrivateFolderError> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  PrivateFolderError error{PrivateFolderError::Kind::os};
  int opened = open_private_folder_fd(folder.c_str(), error);
  if (opened < 0) return tl::unexpected(error);
  OwnedFd fd = above_stdio(OwnedFd(opened));
  if (!fd) return tl::unexpected(PrivateFolderError{PrivateFolderError::Kind::os, errno});
  return fd;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace krn::platform
