/*
 * Claims an output suffix for a set of files by taking a lock file in the output folder. The plain
 * names are tried first unless one of them is in use, then "_1", "_2" and on up to the limit,
 * passing over any suffix for which one of the numbered files already exists; the first lock taken
 * wins. Winning removes leftover temporaries of that set's paths, and the OutputReservation
 * carries the suffix together with the GenerationLock, which releases its lock file when another
 * is move-assigned over it.
 */
#include "krn/export/output_set.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/platform/atomic_file.hpp"

namespace krn::exporter {

// The lock held here is released before the other's is taken over, so assigning does not leave the
// old lock file held.
GenerationLock& GenerationLock::operator=(GenerationLock&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    path = std::move(other.path);
  }
  return *this;
}

void GenerationLock::release() noexcept { platform::release_lock_file(file, path); }

std::filesystem::path generation_lock_path(const std::filesystem::path& dir, std::string_view suffix) {
  return dir / fmt::format(".krn_generation{}.lock", suffix);
}

Result<std::optional<GenerationLock>> try_lock_generation(const std::filesystem::path& dir, std::string_view suffix) {
  std::filesystem::path path = generation_lock_path(dir, suffix);
  auto attempt = platform::try_lock_file(path);
  if (!attempt) {
    // Every other set of the folder would fail the same way.
    if (platform::locking_unavailable(attempt.error()))
      return fail(os_error(attempt.error())
                      .wrap(fmt::format("このフォルダではファイルロックが使えません: {}", path_text(dir))));
    return fail(os_error(attempt.error()).wrap(fmt::format("ロックファイルを作成できません: {}", path_text(path))));
  }
  // Another holder has this lock: this is an empty optional rather than an error, so the caller
  // goes on to the next suffix.
  if (!*attempt) return std::optional<GenerationLock>();
  return std::optional<GenerationLock>(GenerationLock(std::move(**attempt), std::move(path)));
}

namespace {

// The set is ours now: what a killed run of it left half written can go.
OutputReservation reserved(std::span<const std::filesystem::path> files, std::string suffix, GenerationLock lock) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(numbered_path(file, suffix));
  platform::remove_leftover_temporaries(paths);
  return OutputReservation{std::move(suffix), std::move(lock)};
}

}  // namespace

Result<OutputReservation> reserve_output_suffix(std::span<const std::filesystem::path> files,
                                                const std::filesystem::path& dir, std::uint32_t limit) {
  bool plain_in_use = false;
  for (const auto& file : files) {
    if (platform::file_in_use(file)) {
      plain_in_use = true;
      break;
    }
  }
  if (!plain_in_use) {
    auto lock = try_lock_generation(dir, "");
    if (!lock) return fail(std::move(lock.error()));
    if (*lock) return reserved(files, "", std::move(**lock));
  }

  for (std::uint64_t n = 1; n <= limit; ++n) {
    std::string suffix = fmt::format("_{}", n);
    bool taken = false;
    for (const auto& file : files) {
      // A suffix is passed over when any of its files exists, even if its lock is free, so a run
      // does not write over an earlier numbered set.
      if (file_exists(numbered_path(file, suffix))) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    auto lock = try_lock_generation(dir, suffix);
    if (!lock) return fail(std::move(lock.error()));
    if (*lock) return reserved(files, std::move(suffix), std::move(**lock));
  }
  return fail(fmt::format("使用中の出力を回避する空き連番({}まで)が見つかりませんでした", limit));
}

}  // namespace krn::exporter
