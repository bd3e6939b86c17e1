/*
 * Routes each sys:: call to a function installed by tests when there is one, and to the real
 * system call otherwise. The pointers are atomic, so a setter and callers on other threads do not
 * race; storing nullptr restores the real call.
 */
#include "system_calls.hpp"

#include <atomic>

#include <sys/file.h>
#include <unistd.h>

#include "krn/platform/system_calls.hpp"

namespace krn::platform {

namespace {

std::atomic<system_calls::WriteCall> write_call{nullptr};
std::atomic<system_calls::ForkCall> fork_call{nullptr};
std::atomic<system_calls::FlockCall> flock_call{nullptr};

}  // namespace

long sys::write(int fd, const void* data, std::size_t size) {
  if (auto call = write_call.load()) return call(fd, data, size);
  return ::write(fd, data, size);
}

int sys::fork() {
  if (auto call = fork_call.load()) return call();
  return ::fork();
}

int sys::flock(int fd, int operation) {
  if (auto call = flock_call.load()) return call(fd, operation);
  return ::flock(fd, operation);
}

void system_calls::set_write_for_tests(WriteCall call) { write_call.store(call); }
void system_calls::set_fork_for_tests(ForkCall call) { fork_call.store(call); }
void system_calls::set_flock_for_tests(FlockCall call) { flock_call.store(call); }

}  // namespace krn::platform
