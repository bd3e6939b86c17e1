#include <cstdio>
#include <system_error>
#include <thread>
#include <variant>

#include "cli/cli.hpp"
#include "krn/core/error.hpp"
#include "krn/platform/process_setup.hpp"
#include "krn/video/compose.hpp"
#include "pipeline/generate.hpp"

namespace {

// The line work needs threads; a process that cannot start one cannot run.
bool can_start_threads(std::string& cause) {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error& error) {
    cause = error.what();
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would be reused.
  krn::platform::reopen_closed_stdio();
  // A console reader that went away costs its lines, not the run.
  krn::platform::ignore_sigpipe();
  std::string cause;
  if (!can_start_threads(cause)) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", cause.c_str());
    return 101;
  }
  const auto cli = krn::app::read_cli_matches(argc, argv);
  auto result = cli.command ? krn::video::compose_video(std::get<krn::app::ComposeArgs>(*cli.command))
                            : krn::app::run_generate(cli.generate);
  if (result) return 0;
  std::fputs(krn::error_report(result.error()).c_str(), stderr);
  return 1;
}
