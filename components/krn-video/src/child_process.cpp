/*
 * Starts, watches and reaps child programs through posix_spawn and waitpid. spawn_child passes the
 * strings as argv, gives the child default SIGPIPE and an empty signal mask, and can point its
 * standard output at a pipe whose read end turns non-blocking. The caller then polls drain_stdout
 * and try_wait_child, or blocks in wait_child. A captured read end stays open until close_stdout;
 * kill_child signals and reaps in one step.
 */
#include "krn/video/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

extern char** environ;

namespace krn::video {

namespace {

// A normal exit fills only code, a death by signal only signal; any other status leaves code empty
// and signal 0.
ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

// Frees the file actions and attributes however spawning went.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// An ignored SIGPIPE and a blocked signal survive exec; the child starts
// with the default SIGPIPE and nothing blocked.
int reset_signals(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  // Each step runs only after the earlier ones succeeded, so the first failure code is the one
  // returned.
  int rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

}  // namespace

std::string exit_text(const ChildExit& exit) {
  if (exit.code) return fmt::format("code {}", *exit.code);
  return fmt::format("no code, signal {}", exit.signal);
}

Result<Child> spawn_child(const std::vector<std::string>& args, const SpawnOptions& options) {
  // An empty list has no program name to look up on PATH.
  if (args.empty()) return fail(os_error(EINVAL));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int pipe_fds[2] = {-1, -1};
  int rc = reset_signals(setup.attributes);
  if (rc == 0 && options.capture_stdout) {
    // Close-on-exec keeps both ends out of every other child.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    // The duplicate made in the child lacks close-on-exec, so only its standard output survives
    // exec.
    rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO);
  }
  // quiet implies a null standard input as well.
  if ((options.quiet || options.null_stdin) && rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.quiet && rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  // The parent's write end is closed either way, so the read end reports end of file once the
  // child and its heirs close theirs.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    return fail(os_error(rc));
  }
  Child child;
  child.pid = pid;
  if (pipe_fds[0] >= 0) {
    // Non-blocking lets drain_stdout return when the pipe is empty instead of waiting.
    fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    child.stdout_fd = pipe_fds[0];
  }
  return child;
}

Result<std::optional<ChildExit>> try_wait_child(const Child& child) {
  int status = 0;
  pid_t rc;
  do {
    // WNOHANG makes waitpid return 0 while the child still runs; EINTR is retried.
    rc = waitpid(child.pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(os_error(errno));
  if (rc == 0) return std::optional<ChildExit>();
  return std::optional<ChildExit>(exit_of(status));
}

Result<ChildExit> wait_child(const Child& child) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(child.pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(os_error(errno));
  return exit_of(status);
}

void kill_child(const Child& child) {
  kill(child.pid, SIGKILL);
  (void)wait_child(child);
}

Result<bool> drain_stdout(const Child& child, std::string& out) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(child.stdout_fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    // End of file: every writer closed the pipe, so nothing more will arrive.
    if (got == 0) return false;
    if (errno == EINTR) continue;
    // Empty but still open: true tells the caller to drain again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return fail(os_error(errno));
  }
}

void close_stdout(Child& child) {
  if (child.stdout_fd >= 0) close(child.stdout_fd);
  // Reset to -1 so a second call closes nothing.
  child.stdout_fd = -1;
}

}  // namespace krn::video
