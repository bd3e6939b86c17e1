#pragma once

#include <cstddef>

// Test seam: the layer makes these system calls through replaceable
// pointers, so that tests can fail them on purpose (short writes, EINTR, a
// full device, a failed fork, a file system without locks). nullptr puts the system's call back.
namespace krn::platform::system_calls {

using WriteCall = long (*)(int fd, const void* data, std::size_t size);
using ForkCall = int (*)();
using FlockCall = int (*)(int fd, int operation);

void set_write_for_tests(WriteCall call);
void set_fork_for_tests(ForkCall call);
void set_flock_for_tests(FlockCall call);

}  // namespace krn::platform::system_calls
