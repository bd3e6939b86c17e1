#pragma once

#include "cli/cli.hpp"
#include "krn/core/error.hpp"

namespace krn::app {

// A whole generate run: logging, scripts, configuration, parsing, engines,
// the projects raced against Ctrl+C, engine stop and the batch summary.
Result<> run_generate(const GenerateArgs& args);

}  // namespace krn::app
