#include "krn/platform/child_process.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "wait_loop.hpp"

extern char** environ;

namespace krn::platform {

namespace {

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

int set_attributes(posix_spawnattr_t& attributes, const SpawnOptions& options) {
  sigset_t defaults;
  sigset_t mask;
  if (options.default_signals) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
  }
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &mask);
  if (rc == 0 && options.own_group) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  return rc;
}

int set_streams(posix_spawn_file_actions_t& actions, const SpawnOptions& options, int pipe_write) {
  int rc = 0;
  if (pipe_write >= 0) rc = posix_spawn_file_actions_adddup2(&actions, pipe_write, STDOUT_FILENO);
  if ((options.quiet || options.null_stdin) && rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.null_output && rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if ((options.quiet || options.null_output) && rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.close_others && rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  return rc;
}

ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

}  // namespace

tl::expected<Child, OsError> spawn_child(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty()) return tl::unexpected(OsError{EINVAL, "posix_spawnp"});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  OwnedFd read_end;
  OwnedFd write_end;
  if (options.capture_stdout) {
    // Close-on-exec keeps both ends out of every other child.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(OsError{errno, "pipe2"});
    read_end = OwnedFd(fds[0]);
    write_end = OwnedFd(fds[1]);
  }
  int rc = set_attributes(setup.attributes, options);
  if (rc == 0) rc = set_streams(setup.actions, options, write_end.get());
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  write_end.reset();
  if (rc != 0) return tl::unexpected(OsError{rc, "posix_spawnp"});
  Child child;
  child.pid = pid;
  if (read_end) {
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    child.stdout_pipe = std::move(read_end);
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
