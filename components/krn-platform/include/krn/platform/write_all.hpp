#pragma once

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"

namespace krn::platform {

// Writes every byte, retrying interrupted writes. A write that takes nothing
// fails with code 0 instead of being retried for ever; callers name that case.
// Async-signal-safe: the keeper and forked children use it too.
tl::expected<void, OsError> write_all(int fd, const void* data, std::size_t size) noexcept;
inline tl::expected<void, OsError> write_all(int fd, std::string_view data) noexcept {
  return write_all(fd, data.data(), data.size());
}

// write_all to a file, where a write that takes nothing means a full device (ENOSPC).
tl::expected<void, OsError> write_all_to_file(int fd, const void* data, std::size_t size) noexcept;

}  // namespace krn::platform
