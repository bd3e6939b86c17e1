#pragma once

#include <map>
#include <string>

#include "krn/core/script.hpp"

namespace krn::core {

// The cast as one spoken line uses it: the line's own parameters folded into
// a copy. Placement keys add to the cast's fields, engine keys add to a base
// value, any other key replaces the params entry.
Cast apply_line_params(const Cast& cast, const std::map<std::string, double>& line_params);

}  // namespace krn::core
