#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"

namespace krn::platform {

// A file of this process's own in the temporary folder, holding the given
// text, removed with the object.
class TemporaryFile {
 public:
  // Named "NAME-XXXXXX" (mode 0600) in the temporary folder.
  static tl::expected<TemporaryFile, OsError> create(std::string_view name, std::string_view text);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace krn::platform
