#pragma once

#include <set>
#include <span>
#include <string>

#include "krn/core/config.hpp"
#include "krn/core/error.hpp"
#include "krn/engines/engine.hpp"
#include "parse_check.hpp"

namespace krn::app {

using RequiredEngines = std::set<std::string>;

// The engine of every cast defined in the parsed scripts; logs the plan.
RequiredEngines collect_required_engines(std::span<const ScriptEntry> entries);

// "voicevox" and "aivis" as HTTP engines and "xtts", all on one shared HTTP client.
Result<engines::EngineRegistry> build_engine_registry(const core::Config& config);

// Stores the engine under the name, dropping one stored there before.
void register_engine(engines::EngineRegistry& registry, const std::string& name,
                     std::shared_ptr<engines::Engine> engine);

// Starts every required engine at the same time and, once all have finished,
// logs one result line per engine in the set's order. Failures are warnings.
void start_required_engines(const RequiredEngines& required, const engines::EngineRegistry& registry);

}  // namespace krn::app
