#include "krn/platform/child_process.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "child_steps.hpp"
#include "exec_search.hpp"
#include "krn/platform/write_all.hpp"
#include "system_calls.hpp"
#include "wait_loop.hpp"

extern char** environ;

namespace krn::platform {

namespace {

// The system calls a child may fail in before its program runs.
constexpr const char* kSteps[] = {"prctl", "setpgid", "open", "dup2", "fcntl", "execve"};
enum Step { prctl_step, setpgid_step, open_step, dup2_step, fcntl_step, execve_step };

// What a child that could not become the program tells the parent.
struct Failure {
  int code;
  int step;
};

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls may run, since other threads may hold locks.
struct ChildPlan {
  ExecSearch& search;
  char* const* envp;
  const SpawnOptions& options;
  pid_t parent;
  int stdout_pipe;  // write end, or -1
  int report;
};

[[noreturn]] void fail(const ChildPlan& plan, Step step, int code) {
  Failure failure{code, step};
  (void)write_all(plan.report, &failure, sizeof failure);
  ::_exit(127);
}

// Points `target` at the null device.
void open_null(const ChildPlan& plan, int target, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) fail(plan, open_step, errno);
  if (fd != target) {
    if (::dup2(fd, target) < 0) fail(plan, dup2_step, errno);
    ::close(fd);
  }
}

[[noreturn]] void become_program(const ChildPlan& plan) {
  const SpawnOptions& options = plan.options;
  if (options.die_with_parent && !child::die_with(plan.parent)) fail(plan, prctl_step, errno);
  if (options.own_group && ::setpgid(0, 0) != 0) fail(plan, setpgid_step, errno);
  // The pipe sits above the standard streams, so dup2 clears its close-on-exec.
  if (plan.stdout_pipe >= 0 && ::dup2(plan.stdout_pipe, STDOUT_FILENO) < 0) fail(plan, dup2_step, errno);
  if (options.quiet || options.null_stdin) open_null(plan, STDIN_FILENO, O_RDONLY);
  if (options.null_output) open_null(plan, STDOUT_FILENO, O_WRONLY);
  if (options.quiet || options.null_output) open_null(plan, STDERR_FILENO, O_WRONLY);
  if (options.inherit_fd >= 0 && ::fcntl(options.inherit_fd, F_SETFD, 0) != 0) fail(plan, fcntl_step, errno);
  if (options.close_others) {
    const int keep[] = {0, 1, 2, plan.report, options.inherit_fd};
    child::close_all_except(keep);
  }
  child::reset_signals(options.default_signals);
  fail(plan, execve_step, child::exec_first(plan.search, plan.envp));
}

ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Close-on-exec, and off the standard streams that the child points elsewhere.
tl::expected<Pipe, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(OsError{errno, "pipe2"});
  Pipe pipe{above_stdio(OwnedFd(fds[0])), above_stdio(OwnedFd(fds[1]))};
  if (!pipe.read || !pipe.write) return tl::unexpected(OsError{errno, "fcntl"});
  return pipe;
}

}  // namespace

tl::expected<Child, OsError> spawn_child(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty()) return tl::unexpected(OsError{EINVAL, "execve"});
  ExecSearch search(args);

  std::optional<Pipe> output;
  if (options.capture_stdout) {
    auto made = make_pipe();
    if (!made) return tl::unexpected(made.error());
    output = std::move(*made);
  }
  auto report = make_pipe();
  if (!report) return tl::unexpected(report.error());

  const ChildPlan plan{search, environ, options, ::getpid(), output ? output->write.get() : -1, report->write.get()};
  // Until the child has put its handlers back, no signal may run one of
  // ours in it (the Ctrl+C handler would report to this process's watch).
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = sys::fork();
  if (pid == 0) become_program(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return tl::unexpected(OsError{fork_error, "fork"});

  report->write.reset();
  if (output) output->write.reset();
  // The report closes unread when the program runs (close-on-exec); the
  // caller gets the child only then, as posix_spawn would give it.
  Failure failure{};
  if (child::read_some(report->read.get(), &failure, sizeof failure) == static_cast<long>(sizeof failure)) {
    int status;
    wait_retrying(pid, &status, 0);
    return tl::unexpected(OsError{failure.code, kSteps[failure.step]});
  }
  Child child;
  child.pid = pid;
  if (output) {
    ::fcntl(output->read.get(), F_SETFL, ::fcntl(output->read.get(), F_GETFL) | O_NONBLOCK);
    child.stdout_pipe = std::move(output->read);
  }
  return child;
}

tl::expected<std::optional<ChildExit>, OsError> try_wait_child(ProcessId pid) {
  int status = 0;
  pid_t rc = wait_retrying(pid, &status, WNOHANG);
  if (rc < 0) return tl::unexpected(OsError{errno, "waitpid"});
  if (rc == 0) return std::optional<ChildExit>();
  return std::optional<ChildExit>(exit_of(status));
}

tl::expected<ChildExit, OsError> wait_child(ProcessId pid) {
  int status = 0;
  if (wait_retrying(pid, &status, 0) < 0) return tl::unexpected(OsError{errno, "waitpid"});
  return exit_of(status);
}

bool signal_child(ProcessId pid, int signal, bool group) { return ::kill(group ? -pid : pid, signal) == 0; }

void kill_child(ProcessId pid) {
  ::kill(pid, SIGKILL);
  (void)wait_child(pid);
}

tl::expected<bool, OsError> drain_stdout(const Child& child, std::string& out) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(child.stdout_pipe.get(), buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return tl::unexpected(OsError{errno, "read"});
  }
}

void close_stdout(Child& child) { child.stdout_pipe.reset(); }

}  // namespace krn::platform
