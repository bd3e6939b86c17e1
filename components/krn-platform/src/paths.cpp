#include "krn/platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (auto dir = env_path("XDG_RUNTIME_DIR"); dir && dir->is_absolute()) return *dir / "kestrune";
  if (auto dir = local_app_data()) return *dir / "Kestrune" / "engines";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : tmp) / ("kestrune-" + std::to_string(::geteuid()));
}

tl::expected<OwnedFd, PrivateFolderError> open_private_folder(const std::filesystem::path& folder) {
  using Kind = PrivateFolderError::Kind;
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(PrivateFolderError{Kind::os, errno});
  // O_NOFOLLOW: a link planted in place of the folder is refused, not followed.
  OwnedFd fd = open_owned(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return tl::unexpected(PrivateFolderError{Kind::os, errno});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(PrivateFolderError{Kind::os, errno});
  if (info.st_uid != ::geteuid()) return tl::unexpected(PrivateFolderError{Kind::not_owned});
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return tl::unexpected(PrivateFolderError{Kind::open_to_others});
  return fd;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace krn::platform
