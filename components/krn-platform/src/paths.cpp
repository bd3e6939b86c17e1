#include "krn/platform/paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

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

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace krn::platform
