#pragma once

#include <map>
#include <vector>

#include "krn/core/script.hpp"
#include "krn/core/timeline.hpp"
#include "line_records.hpp"

namespace krn::app {

// "delay" of a line's params when it is a number, else 0.
double line_delay_ms(const core::Cast& cast);

// Lays the processed lines, pauses, markers and cues of every scene on one
// timeline. The pauses are the first scene's, for the whole script.
core::Timeline build_timeline(const std::vector<core::Scene>& scenes, const std::map<LineKey, SpeechItem>& results);

}  // namespace krn::app
