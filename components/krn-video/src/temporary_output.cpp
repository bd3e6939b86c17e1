#include "krn/video/temporary_output.hpp"

#include <string>

#include <fmt/format.h>

#include "krn/core/text_file.hpp"
#include "krn/platform/atomic_file.hpp"
#include "krn/platform/files.hpp"

namespace krn::video {

TemporaryOutput::TemporaryOutput(std::filesystem::path output) : output_(std::move(output)) {
  const std::filesystem::path name = output_.filename();
  // ffmpeg creates the file: a missing folder stays ffmpeg's own failure.
  do {
    temporary_ = output_.parent_path() / fmt::format(".{}.tmp-{}{}", name.stem().native(), platform::random_name_part(),
                                                     name.extension().native());
  } while (platform::path_exists(temporary_));
}

Result<void> TemporaryOutput::commit() {
  std::error_code ec;
  std::filesystem::rename(temporary_, output_, ec);
  if (ec) {
    return fail(
        os_error(ec.value()).wrap(fmt::format("出力ファイルを置き換えられません: {}", core::path_text(output_))));
  }
  committed_ = true;
  return {};
}

void TemporaryOutput::remove() noexcept {
  if (committed_) return;
  std::error_code ec;
  std::filesystem::remove(temporary_, ec);
}

}  // namespace krn::video
