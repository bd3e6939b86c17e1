/*
 * Writes audio bytes to a path, creating parent folders first and turning a failure in either step
 * into an operating-system error.
 */
#include "audio_file.hpp"

#include <system_error>

#include "krn/platform/atomic_file.hpp"

namespace krn::engines {

Result<void> write_audio_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, so no folder is created for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()));
  }
  if (auto written = platform::write_file_atomically(path, bytes); !written) return fail(os_error(written.error()));
  return {};
}

}  // namespace krn::engines
