#pragma once

#include <filesystem>

#include "krn/core/error.hpp"
#include "krn/platform/output_lock.hpp"

namespace krn::video {

// Where ffmpeg renders before the result may replace the output: a hidden
// file beside it (".output.tmp-XXXXXX.mp4"), with the output's extension so
// that ffmpeg picks the same container. The object makes the file and holds
// a lock on it while it lives, so that a later compose can tell the render
// of a compose that was killed (nobody holds it) from one that still runs.
// Whatever was rendered there is removed with the object unless it was
// committed; the output itself is touched only by commit.
class TemporaryOutput {
 public:
  // First removes the hidden renders of this output that nobody holds. When
  // the file cannot be made (a missing folder), only an unused name is
  // picked: ffmpeg then meets the fault itself and reports it.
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
  platform::LockHandle held_;
  bool committed_ = false;
};

}  // namespace krn::video
