/*
 * Turns operating-system failures on files and folders into Error values whose added message names
 * the path, so callers can report which write or folder creation failed.
 */
#include "krn/core/file_error.hpp"

#include <fmt/format.h>

#include "krn/core/text_file.hpp"

namespace krn {

Error write_error(Error cause, const std::filesystem::path& file) {
  return std::move(cause).wrap(fmt::format("ファイルを書き込めません: {}", core::path_text(file)));
}

Error write_error(int code, const std::filesystem::path& file) { return write_error(os_error(code), file); }

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories reports no error when the folder already exists, so only a real failure
  // reaches this wrapped error.
  if (ec) return fail(os_error(ec.value()).wrap(fmt::format("フォルダを作成できません: {}", core::path_text(folder))));
  return {};
}

}  // namespace krn
