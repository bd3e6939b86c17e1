#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "krn/core/error.hpp"
#include "krn/platform/startup_lock.hpp"

// The start-up lock: keeps two instances from starting the same engine at
// the same time. Held by the open descriptor, never written, never deleted.
namespace krn::engines {

using LockAttempt = platform::LockAttempt;

// "kestrune_engine_{key}.lock" in the user's private engine folder.
std::filesystem::path startup_lock_path(std::string_view key);

// One attempt; an error when the folder cannot be used.
Result<LockAttempt> try_startup_lock(std::string_view key);

// Tries at once, then every 100 ms while the lock is busy, until the
// deadline or a stop request. None when the lock was given up (a failed
// open is logged here) or the wait was stopped.
std::optional<platform::OwnedFd> take_startup_lock(std::string_view key, std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop);

}  // namespace krn::engines
