#include "keeper.hpp"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_steps.hpp"
#include "descendants.hpp"
#include "krn/platform/write_all.hpp"
#include "private_folder.hpp"
#include "same_file.hpp"
#include "wait_loop.hpp"

namespace krn::platform::keeper {
namespace {

[[noreturn]] void report_and_exit(int fd, Report::Kind kind, int value) {
  Report report{kind, value};
  (void)write_all(fd, &report, sizeof report);
  ::_exit(0);
}

// Wakes blocking calls once a second, so that the keeper looks at the
// token's name again.
void on_tick(int) {}

// `kill PID` and `pkill kestrune` reach the keeper as well, which looks like
// a run: these signals end the server as after the last run.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set by the first of them; later ones change nothing.
volatile sig_atomic_t told_to_end = 0;
// Set only around the blocking calls of the wait, which the handler then
// leaves through `blocked_wait`: a signal that came just before such a call
// would otherwise be noticed at the next tick only.
volatile sig_atomic_t may_leave = 0;
sigjmp_buf blocked_wait;

void on_end(int) {
  told_to_end = 1;
  if (may_leave) {
    may_leave = 0;
    siglongjmp(blocked_wait, 1);
  }
}

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

// Caught from before the server exists, but held back until it runs: the
// server child gets them blocked and clears its mask before it may be
// signalled, and the start-up steps are never cut short.
void catch_end_signals() {
  const sigset_t ending = end_signals();
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  struct sigaction action {};
  action.sa_handler = on_end;
  action.sa_mask = ending;  // one handler at a time, so only one may leave the wait
  for (int sig : kEndSignals) ::sigaction(sig, &action, nullptr);  // no SA_RESTART
}

void let_end_signals_in() {
  const sigset_t ending = end_signals();
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

// The blocking call's result, or -1 once told to end, before or during it.
template <class Call>
int unless_told_to_end(Call call) {
  volatile int rc = -1;
  if (sigsetjmp(blocked_wait, 1) == 0) {
    may_leave = 1;
    if (!told_to_end) rc = call();
    may_leave = 0;
  }
  return told_to_end ? -1 : rc;
}

void set_ticks(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? on_tick : SIG_DFL;  // no SA_RESTART: flock returns EINTR
  sigemptyset(&action.sa_mask);
  itimerval ticks{};
  if (on) ticks.it_interval = ticks.it_value = timeval{1, 0};
  if (on) ::sigaction(SIGALRM, &action, nullptr);
  ::setitimer(ITIMER_REAL, &ticks, nullptr);
  if (!on) ::sigaction(SIGALRM, &action, nullptr);
}

// The token files that an instance may hold: the one the keeper was given
// and each file that has been at the token's name since.
class Watch {
 public:
  Watch(int folder, const char* path, const char* name, int first) : folder_(folder), path_(path), name_(name) {
    add(first);
  }

  // Returns true once no instance holds any watched file and the keeper
  // holds the exclusive lock on the file now at the name, which new instances
  // then find busy until the keeper is gone; false once told to end.
  bool wait_until_unheld(pid_t server) {
    set_ticks(true);
    const timespec tick{1, 0};
    bool unheld = false;
    for (;;) {
      if (told_to_end) break;
      reap_exited(server);
      int current = at_name();
      bool others_held = false;
      for (int i = count_ - 1; i >= 0; --i) {
        if (i == current) continue;
        // Nobody holds it and nobody keeps a hold on a file gone from the name.
        if (::flock(fds_[i], LOCK_EX | LOCK_NB) == 0) {
          drop(i);
          if (current > i) --current;
        } else {
          others_held = true;
        }
      }
      if (others_held) {
        unless_told_to_end([&] { return ::nanosleep(&tick, nullptr); });
        continue;
      }
      // Nothing at the name that an instance could hold either.
      unheld = current < 0;
      if (unheld) break;
      if (unless_told_to_end([&] { return ::flock(fds_[current], LOCK_EX); }) != 0) continue;  // a tick
      reopen_folder();
      unheld = folder_ >= 0 && names_same_file(fds_[current], folder_, name_);
      if (unheld) break;
    }
    set_ticks(false);
    return unheld;
  }

  // Puts a new file at the name, held exclusively until the keeper exits:
  // an instance that comes while a signal ends the server then waits for
  // the keeper to be gone, as at the usual end, instead of joining a server
  // on its way out. The instances that hold the old file keep it.
  void hold_name() {
    static constexpr char kSuffix[] = ".ending";
    char temp[NAME_MAX + 1];
    const size_t length = std::strlen(name_);
    if (length + sizeof kSuffix > sizeof temp) return;
    std::memcpy(temp, name_, length);
    std::memcpy(temp + length, kSuffix, sizeof kSuffix);
    reopen_folder();
    if (folder_ < 0) return;
    ::unlinkat(folder_, temp, 0);  // left by a keeper killed right here
    int fd = ::openat(folder_, temp, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::renameat(folder_, temp, folder_, name_) != 0) {
      ::unlinkat(folder_, temp, 0);
      ::close(fd);
    }
  }

 private:
  static constexpr int kMax = 16;

  bool add(int fd) {
    if (fd < 0) return false;
    if (count_ == kMax || ::fstat(fd, &ids_[count_]) != 0) {
      ::close(fd);
      return false;
    }
    fds_[count_++] = fd;
    return true;
  }

  void drop(int i) {
    ::close(fds_[i]);
    for (int j = i; j + 1 < count_; ++j) {
      fds_[j] = fds_[j + 1];
      ids_[j] = ids_[j + 1];
    }
    --count_;
  }

  // The folder now at the path; a removed one is made again. -1 when it
  // cannot be used, as for the instances.
  void reopen_folder() {
    if (folder_ >= 0) ::close(folder_);
    PrivateFolderError ignored{};
    folder_ = open_private_folder_fd(path_, ignored);
  }

  // The index of the file now at the name, watched from now on; a missing
  // one is created, so that the next instance joins a file watched here.
  // -1 when what is at the name cannot be opened.
  int at_name() {
    reopen_folder();
    if (folder_ < 0) return -1;
    for (int round = 0; round < 8; ++round) {
      struct stat named {};
      if (::fstatat(folder_, name_, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        for (int i = 0; i < count_; ++i)
          if (same_ids(ids_[i], named)) return i;
        int fd = ::openat(folder_, name_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno != ENOENT) return -1;
        if (fd >= 0 && !add(fd)) return -1;
      } else if (errno == ENOENT) {
        int fd = ::openat(folder_, name_, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST) return -1;
        if (fd >= 0 && !add(fd)) return -1;
      } else {
        return -1;
      }
    }
    return -1;
  }

  int folder_;
  const char* path_;
  const char* name_;
  int fds_[kMax];
  struct stat ids_[kMax];
  int count_ = 0;
};

}  // namespace

void run(const Args& args) {
  // Keep nothing of the instance: its lock descriptors would hold its locks
  // for as long as the keeper lives, its pipes would stay open, and the
  // server would read what the instance's caller meant for later commands.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  const int keep[] = {0, 1, 2, args.folder, args.token, args.report};
  child::close_all_except(keep);
  child::reset_signals();
  ::signal(SIGPIPE, SIG_IGN);
  // A signal before this ends the keeper while there is no server yet.
  catch_end_signals();
  // Orphaned descendants of the server, in whatever session, become the
  // keeper's children, so that the end reaches them too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const pid_t keeper = ::getpid();
  int hold[2];
  int exec_report[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) report_and_exit(args.report, Report::keeper_failed, errno);
  if (::pipe2(exec_report, O_CLOEXEC) != 0) report_and_exit(args.report, Report::keeper_failed, errno);

  pid_t server = ::fork();
  if (server < 0) report_and_exit(args.report, Report::start_failed, errno);
  if (server == 0) {
    ::close(hold[1]);
    ::close(exec_report[0]);
    ::close(args.folder);
    ::close(args.token);
    ::close(args.report);
    child::exec_server(*args.server, keeper, hold[0], exec_report[1]);
  }
  ::close(hold[0]);
  ::close(exec_report[1]);
  // Both sides set the group so that it exists before either relies on it.
  ::setpgid(server, server);

  // Tied: the keeper watches the token from here on, so let the server go.
  char go = 1;
  if (auto sent = write_all(hold[1], &go, 1); !sent) {
    int error = sent.error().code;
    ::kill(server, SIGKILL);
    int status;
    wait_retrying(server, &status, 0);
    report_and_exit(args.report, Report::resume_failed, error);
  }
  ::close(hold[1]);

  int exec_error = 0;
  if (child::read_some(exec_report[0], &exec_error, sizeof exec_error) == sizeof exec_error) {
    int status;
    wait_retrying(server, &status, 0);
    report_and_exit(args.report, Report::start_failed, exec_error);
  }
  ::close(exec_report[0]);
  let_end_signals_in();  // one that came meanwhile is acted on in the wait

  Report ready{Report::ready, static_cast<std::int32_t>(server)};
  (void)write_all(args.report, &ready, sizeof ready);
  ::close(args.report);

  Watch watch(args.folder, args.path, args.name, args.token);
  if (!watch.wait_until_unheld(server)) watch.hold_name();
  end_descendants(server, args.grace);
  ::_exit(0);
}

}  // namespace krn::platform::keeper
