#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "krn/core/error.hpp"
#include "krn/core/script.hpp"

// The one face every speech engine shows the rest of the program.
namespace krn::engines {

// Implementations keep all their changing state behind their own locks, so
// every operation may be called from several threads at once. `start` and
// `synthesize` block the calling thread and give up early when the stop
// token asks.
class Engine {
 public:
  virtual ~Engine() = default;

  // Gets the server answering and loads its speaker list.
  virtual Result<void> start(std::stop_token stop) = 0;

  // Writes the engine's WAV answer for `text`, spoken as `cast` says, to
  // `out_path`, creating missing parent folders and replacing any file there.
  virtual Result<void> synthesize(std::string_view text, const core::Cast& cast, const std::filesystem::path& out_path,
                                  std::stop_token stop) = 0;

  // Checks the speaker against the list that `start` loaded; never waits.
  virtual bool has_speaker(const core::Cast& cast) = 0;

  // Gives up this instance's hold on the engine process; never fails.
  virtual void release() = 0;
};

using EngineRegistry = std::unordered_map<std::string, std::shared_ptr<Engine>>;

// The engine registered under exactly `name`, or null.
std::shared_ptr<Engine> get_engine(const EngineRegistry& registry, std::string_view name);

// Releases every registered engine, started or not.
void stop_all_engines(const EngineRegistry& registry);

}  // namespace krn::engines
