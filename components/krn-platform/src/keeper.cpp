#include "keeper.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_steps.hpp"

namespace krn::platform::keeper {
namespace {

[[noreturn]] void report_and_exit(int fd, Report::Kind kind, int value) {
  Report report{kind, value};
  child::write_all(fd, &report, sizeof report);
  ::_exit(0);
}

bool before(const timespec& now, const timespec& end) {
  return now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec);
}

// SIGTERM to the group, SIGKILL to whatever is left after the grace. Until
// the group is empty its id cannot be reused, so signalling it stays safe.
void end_group(pid_t server, const timespec& grace) {
  ::kill(-server, SIGTERM);
  timespec end;
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += grace.tv_sec;
  end.tv_nsec += grace.tv_nsec;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  const timespec step{0, 20 * 1000000L};
  bool reaped = false;
  for (;;) {
    int status;
    if (!reaped && ::waitpid(server, &status, WNOHANG) == server) reaped = true;
    // Members the leader left behind keep the group id in use.
    if (reaped && ::kill(-server, 0) != 0) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (!before(now, end)) break;
    ::nanosleep(&step, nullptr);
  }
  ::kill(-server, SIGKILL);
  int status;
  while (!reaped && ::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void run(const Args& args) {
  // Keep nothing of the instance: its lock descriptors would hold its locks
  // for as long as the keeper lives, its output pipes would stay open.
  // Standard input stays the instance's; a closed one gets /dev/null here.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  const int keep[] = {0, 1, 2, args.token, args.report};
  child::close_all_except(keep);
  child::reset_signals();
  ::signal(SIGPIPE, SIG_IGN);

  int hold[2];
  int exec_report[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) report_and_exit(args.report, Report::keeper_failed, errno);
  if (::pipe2(exec_report, O_CLOEXEC) != 0) report_and_exit(args.report, Report::keeper_failed, errno);

  pid_t server = ::fork();
  if (server < 0) report_and_exit(args.report, Report::start_failed, errno);
  if (server == 0) {
    ::close(hold[1]);
    ::close(exec_report[0]);
    ::close(args.token);
    ::close(args.report);
    child::exec_server(args.argv, hold[0], exec_report[1]);
  }
  ::close(hold[0]);
  ::close(exec_report[1]);
  // Both sides set the group so that it exists before either relies on it.
  ::setpgid(server, server);

  // Tied: the keeper watches the token from here on, so let the server go.
  char go = 1;
  if (!child::write_all(hold[1], &go, 1)) {
    int error = errno;
    ::kill(server, SIGKILL);
    int status;
    while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    report_and_exit(args.report, Report::resume_failed, error);
  }
  ::close(hold[1]);

  int exec_error = 0;
  if (child::read_some(exec_report[0], &exec_error, sizeof exec_error) == sizeof exec_error) {
    int status;
    while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    report_and_exit(args.report, Report::start_failed, exec_error);
  }
  ::close(exec_report[0]);

  Report ready{Report::ready, static_cast<std::int32_t>(server)};
  child::write_all(args.report, &ready, sizeof ready);
  ::close(args.report);

  // Granted only when no instance holds the token any more.
  const timespec retry{1, 0};
  while (::flock(args.token, LOCK_EX) != 0) {
    if (errno != EINTR) ::nanosleep(&retry, nullptr);
  }
  end_group(server, args.grace);
  ::_exit(0);
}

}  // namespace krn::platform::keeper
