/*
 * Returns the system temporary directory, or /tmp when looking it up reports an error.
 */
#pragma once

#include <filesystem>
#include <system_error>

namespace krn::engines {

inline std::filesystem::path temp_folder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace krn::engines
