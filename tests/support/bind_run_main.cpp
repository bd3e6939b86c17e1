// Runs a program in a mount namespace of its own in which one folder is
// bind-mounted on another, so that two paths lead to one folder, as two
// spellings do on a file system that ignores letter case:
//   krn-bind-run FOLDER MOUNT_POINT -- PROGRAM [ARGS...]
// Ends with status 77 when the system refuses the namespace or the mount.
// Without root it maps the caller to root in a user namespace first.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kRefused = 77;

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The caller as root of a new user namespace, which may then make a mount namespace.
bool enter_user_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

[[noreturn]] void refused(const char* step) {
  std::fprintf(stderr, "krn-bind-run: %s: %s\n", step, std::strerror(errno));
  std::_Exit(kRefused);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: krn-bind-run FOLDER MOUNT_POINT -- PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    if (!enter_user_namespace() || ::unshare(CLONE_NEWNS) != 0) refused("unshare");
  }
  // Nothing mounted here reaches the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refused("mount --make-rprivate /");
  if (::mount(argv[1], argv[2], nullptr, MS_BIND, nullptr) != 0) refused("mount --bind");
  ::execvp(argv[4], argv + 4);
  std::fprintf(stderr, "krn-bind-run: %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
