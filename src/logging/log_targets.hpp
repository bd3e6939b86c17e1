#pragma once

#include <string_view>

namespace krn::app {

// The application's own log targets. The log filters select by them, so a
// line's target decides which outputs it reaches.
inline constexpr std::string_view kAppTarget = "kestrune";
// A project's failure line, meant for its run.log only.
inline constexpr std::string_view kRunLogTarget = "runlog";
// The batch's closing line, shown on the console even without -v.
inline constexpr std::string_view kSummaryTarget = "summary";

}  // namespace krn::app
