#pragma once

#include <string>

#include "krn/core/log.hpp"

namespace krn::app {

// One log line: local time with milliseconds, the level right-aligned in five
// columns, the target, ": ", the message, " name=value" per field and a line
// break. With colour the time and target are dimmed and the level coloured.
std::string format_log_line(const log::Event& event, bool color);

}  // namespace krn::app
