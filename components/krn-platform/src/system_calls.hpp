#pragma once

#include <cstddef>

// The calls behind the test seam of system_calls.hpp; async-signal-safe.
namespace krn::platform::sys {

long write(int fd, const void* data, std::size_t size);
int fork();
int flock(int fd, int operation);

}  // namespace krn::platform::sys
