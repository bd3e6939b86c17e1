#include "krn/video/temporary_output.hpp"

#include <random>
#include <string>

#include <fmt/format.h>

#include "krn/core/text_file.hpp"
#include "krn/platform/files.hpp"

namespace krn::video {

namespace {

std::string random_letters(std::mt19937& random) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string letters;
  for (int i = 0; i < 6; ++i) letters += kAlphabet[pick(random)];
  return letters;
}

}  // namespace

TemporaryOutput::TemporaryOutput(std::filesystem::path output) : output_(std::move(output)) {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::filesystem::path name = output_.filename();
  // ffmpeg creates the file: a missing folder stays ffmpeg's own failure.
  do {
    temporary_ = output_.parent_path() /
                 fmt::format(".{}.tmp-{}{}", name.stem().native(), random_letters(random), name.extension().native());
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
