/*
 * Starts the server either under a keeper or directly. launch_kept opens its own read-only
 * descriptor on the token, checks that it is still the file the caller holds, and makes a report
 * pipe. It then forks a middle process, which starts a new session, forks the keeper and exits.
 * The launcher reaps the middle, drops its copies of the token and of the pipe's write end, and
 * reads one Report: ready gives the server's pid, and the other kinds become a LaunchError stage
 * carrying the keeper's errno.
 */
#include "krn/platform/launch.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "child_steps.hpp"
#include "exec_search.hpp"
#include "keeper.hpp"
#include "krn/platform/owned_fd.hpp"
#include "krn/platform/write_all.hpp"
#include "same_file.hpp"
#include "system_calls.hpp"
#include "wait_loop.hpp"

namespace krn::platform {
namespace {

// The program, then its arguments.
std::vector<std::string> command_of(const LaunchPlan& plan) {
  // For executable "srv" and args {"-v", "x"} the command is {"srv", "-v", "x"}.
  std::vector<std::string> command{plan.executable};
  command.insert(command.end(), plan.args.begin(), plan.args.end());
  return command;
}

// The read end stays with the launcher; only the write end's number goes to the keeper, through
// Args.report.
struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

tl::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
  // The children point the standard streams elsewhere: keep off them.
  Pipe pipe{above_stdio(OwnedFd(fds[0])), above_stdio(OwnedFd(fds[1]))};
  // errno here is the one above_stdio kept from its failed dup.
  if (!pipe.read || !pipe.write) return tl::unexpected(errno);
  return pipe;
}

// The middle exits right after its own fork, so this wait is short; without it the middle would
// stay a zombie of the launcher.
void reap(pid_t pid) {
  int status;
  wait_retrying(pid, &status, 0);
}

}  // namespace

tl::expected<ProcessId, LaunchError> launch_kept(const LaunchPlan& plan, const TokenHold& hold,
                                                 std::chrono::milliseconds grace) {
  using Stage = LaunchError::Stage;
  ExecSearch server(command_of(plan));
  // The keeper needs an open description of its own: the lock it waits for
  // must not be the instance's shared one.
  OwnedFd token = open_owned_at(hold.folder, hold.name, O_RDONLY | O_NOFOLLOW);
  if (!token) return tl::unexpected(LaunchError{Stage::keeper, errno});
  // When the name now leads to another file, the held token was moved or replaced, and the keeper
  // would wait on the wrong file.
  if (!same_file(token.get(), hold.held)) return tl::unexpected(LaunchError{Stage::moved, ESTALE});
  auto report = make_pipe();
  if (!report) return tl::unexpected(LaunchError{Stage::keeper, report.error()});

  // The grace is split into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
  keeper::Args args{
      &server,
      hold.folder,
      hold.path,
      hold.name,
      token.get(),
      report->write.get(),
      timespec{static_cast<time_t>(grace.count() / 1000), static_cast<long>(grace.count() % 1000) * 1000000L}};
  // Forked twice so that the keeper is nobody's child here and outlives us.
  pid_t middle = sys::fork();
  if (middle < 0) return tl::unexpected(LaunchError{Stage::keeper, errno});
  if (middle == 0) {
    ::setsid();  // no terminal signal reaches the keeper
    pid_t keeper = ::fork();
    // keeper::run never returns, so only the middle reaches the lines below.
    if (keeper == 0) keeper::run(args);
    if (keeper < 0) {
      // With no keeper to report, the middle writes the failure itself, so the launcher reads a
      // whole Report instead of end of file.
      keeper::Report failed{keeper::Report::keeper_failed, errno};
      (void)write_all(args.report, &failed, sizeof failed);
    }
    ::_exit(0);
  }
  reap(middle);
  // The pipe is close-on-exec, so once this copy is closed only the keeper holds the write end,
  // and the read below ends when the keeper writes or exits.
  token.reset();
  report->write.reset();

  keeper::Report got{};
  long n = child::read_some(report->read.get(), &got, sizeof got);
  // A short or empty read, as when the keeper exits without writing, counts as a keeper failure
  // with EPIPE.
  if (n != static_cast<long>(sizeof got)) return tl::unexpected(LaunchError{Stage::keeper, EPIPE});
  switch (got.kind) {
    case keeper::Report::ready:
      return static_cast<pid_t>(got.value);
    case keeper::Report::start_failed:
      return tl::unexpected(LaunchError{Stage::start, got.value});
    case keeper::Report::resume_failed:
      return tl::unexpected(LaunchError{Stage::resume, got.value});
    // keeper_failed and any unknown kind land here.
    default:
      return tl::unexpected(LaunchError{Stage::keeper, got.value});
  }
}

tl::expected<ProcessId, OsError> launch_direct(const LaunchPlan& plan) {
  auto child = spawn_child(
      command_of(plan),
      {.null_stdin = true, .null_output = true, .own_group = true, .close_others = true, .default_signals = true});
  if (!child) return tl::unexpected(child.error());
  return child->pid;
}

}  // namespace krn::platform
