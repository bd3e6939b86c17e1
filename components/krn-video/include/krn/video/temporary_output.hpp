#pragma once

#include <filesystem>

#include "krn/core/error.hpp"

namespace krn::video {

// Where ffmpeg renders before the result may replace the output: a hidden
// name beside it (".output.tmp-XXXXXX.mp4"), with the output's extension so
// that ffmpeg picks the same container. Whatever was rendered there is
// removed with the object unless it was committed; the output itself is
// touched only by commit.
class TemporaryOutput {
 public:
  // Picks a name that is not taken; nothing is created yet.
  explicit TemporaryOutput(std::filesystem::path output);
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput() { remove(); }

  const std::filesystem::path& path() const { return temporary_; }

  // Renames the rendered file over the output.
  Result<void> commit();

  // Removes what was rendered, if anything; the output stays as it was.
  void remove() noexcept;

 private:
  std::filesystem::path output_;
  std::filesystem::path temporary_;
  bool committed_ = false;
};

}  // namespace krn::video
