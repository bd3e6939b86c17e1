#pragma once

#include <string>
#include <vector>

#include "krn/platform/child_process.hpp"

namespace krn::video {

struct FfmpegEnd {
  platform::ChildExit exit;
  // The SIGINT, SIGTERM or SIGHUP that stopped the run; 0 when none came.
  int interrupted_by = 0;
};

// Runs ffmpeg to its end. A SIGINT, SIGTERM or SIGHUP that reaches compose
// meanwhile is passed on to ffmpeg, which is then waited for (and killed
// when it does not end within a grace), so it never outlives compose.
tl::expected<FfmpegEnd, platform::OsError> run_ffmpeg(const std::vector<std::string>& args,
                                                      const platform::SpawnOptions& options);

}  // namespace krn::video
