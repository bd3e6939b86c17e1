/*
 * Spawns ffmpeg and polls it every kStep until it exits. When the watch fires, the watch's signal
 * is forwarded once and a kGrace deadline starts; if ffmpeg is still running at that deadline it
 * is killed. A spawn or poll failure is returned as the OS error, and a poll failure kills the
 * child first.
 */
#include "ffmpeg_run.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace krn::video {

namespace {

using namespace std::chrono_literals;

// ffmpeg finishes its file on the first signal; one that takes longer than
// this is stuck and is killed.
constexpr auto kGrace = 10s;
constexpr auto kStep = 20ms;

}  // namespace

tl::expected<platform::ChildExit, platform::OsError> run_ffmpeg(const std::vector<std::string>& args,
                                                                const platform::SpawnOptions& options,
                                                                const platform::CtrlCWatch& watch) {
  auto child = platform::spawn_child(args, options);
  if (!child) return tl::unexpected(child.error());

  // Stays empty until the signal has been forwarded. Once set, the signal is not sent again, and
  // the deadline counts from that first forwarding.
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  for (;;) {
    auto exit = platform::try_wait_child(*child);
    if (!exit) {
      platform::kill_child(*child);
      return tl::unexpected(exit.error());
    }
    if (*exit) return **exit;
    if (watch.fired() && !kill_at) {
      platform::signal_child(child->pid, watch.signal());
      kill_at = std::chrono::steady_clock::now() + kGrace;
    }
    if (kill_at && std::chrono::steady_clock::now() >= *kill_at) {
      platform::kill_child(*child);
      return platform::ChildExit{std::nullopt, SIGKILL};
    }
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace krn::video
