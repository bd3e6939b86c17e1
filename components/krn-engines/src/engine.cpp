/*
 * Looks up an engine by exact name, and releases every registered engine at shutdown, logging each
 * one by name.
 */
#include "krn/engines/engine.hpp"

#include "krn/core/log.hpp"

namespace krn::engines {

std::shared_ptr<Engine> get_engine(const EngineRegistry& registry, std::string_view name) {
  auto found = registry.find(std::string(name));
  return found == registry.end() ? nullptr : found->second;
}

void stop_all_engines(const EngineRegistry& registry) {
  for (const auto& [name, engine] : registry) {
    log::info("krn_engines::engine", "[{}] エンジンを停止します。", name);
    // Every entry is released, including engines that were never started.
    engine->release();
  }
}

}  // namespace krn::engines
