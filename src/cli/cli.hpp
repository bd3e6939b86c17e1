#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "krn/video/compose.hpp"

namespace CLI {
class App;
}

namespace krn::app {

struct GenerateArgs {
  std::vector<std::filesystem::path> scripts;
  std::optional<std::filesystem::path> config;
  bool strict = false;
  bool no_strict = false;
  std::uint8_t verbose = 0;
};

using ComposeArgs = video::ComposeArgs;

// The subcommands; "compose" is the only one.
using CliCommand = std::variant<ComposeArgs>;

struct Cli {
  std::optional<CliCommand> command;
  GenerateArgs generate;
};

// The command definition together with the storage its options are bound to.
struct CliDefinition;
std::unique_ptr<CliDefinition, void (*)(CliDefinition*)> build_cli_command();

// How a reading that does not yield a Cli ends the process: help and version
// (status 0, text for standard output) or a command-line error (status 2, text
// for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// args are the process arguments without the program name.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// Reads the process arguments; help, version and errors end the process here.
Cli read_cli_matches(int argc, const char* const* argv);

}  // namespace krn::app
