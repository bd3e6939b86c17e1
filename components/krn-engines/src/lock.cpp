#include "krn/engines/lock.hpp"

#include <fmt/format.h>

#include "krn/core/error.hpp"
#include "krn/core/log.hpp"
#include "stop_wait.hpp"
#include "temp_folder.hpp"

namespace krn::engines {

constexpr std::string_view kTarget = "krn_engines::lock";

std::filesystem::path startup_lock_path(std::string_view key) {
  return temp_folder() / fmt::format("kestrune_engine_{}.lock", key);
}

LockAttempt try_startup_lock(std::string_view key) {
  return platform::try_exclusive_lock(startup_lock_path(key));
}

std::optional<platform::OwnedFd> take_startup_lock(std::string_view key,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop) {
  using Status = LockAttempt::Status;
  for (;;) {
    LockAttempt attempt = try_startup_lock(key);
    switch (attempt.status) {
      case Status::acquired:
        return std::move(attempt.fd);
      case Status::failed:
        log::warn(kTarget, "起動ロック {} を開けませんでした: {}", startup_lock_path(key).string(),
                  os_error_text(attempt.error));
        return std::nullopt;
      case Status::busy:
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (!wait_unless_stopped(stop, std::chrono::milliseconds(100))) return std::nullopt;
        break;
    }
  }
}

}  // namespace krn::engines
