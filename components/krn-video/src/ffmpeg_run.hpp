#pragma once

#include <string>
#include <vector>

#include "krn/platform/child_process.hpp"
#include "krn/platform/ctrl_c.hpp"

namespace krn::video {

// Runs ffmpeg to its end. A signal that the watch catches meanwhile (it may
// have come already) is passed on to ffmpeg, which is then waited for (and
// killed when it does not end within a grace), so it never outlives compose.
tl::expected<platform::ChildExit, platform::OsError> run_ffmpeg(const std::vector<std::string>& args,
                                                                const platform::SpawnOptions& options,
                                                                const platform::CtrlCWatch& watch);

}  // namespace krn::video
