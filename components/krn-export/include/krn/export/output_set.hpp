#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "krn/core/error.hpp"
#include "krn/platform/output_lock.hpp"

// Choosing the output set of one generation: the plain file names, or the
// same names with a suffix "_N" when a plain output is in use or another run
// is generating the plain set right now.
namespace krn::exporter {

// The lock of one output set. Destroying it deletes the lock file and closes it.
struct GenerationLock {
  platform::LockHandle file;
  std::filesystem::path path;

  GenerationLock(platform::LockHandle file, std::filesystem::path path)
      : file(std::move(file)), path(std::move(path)) {}
  GenerationLock(GenerationLock&&) noexcept = default;
  GenerationLock& operator=(GenerationLock&& other) noexcept;
  ~GenerationLock() { release(); }

  void release() noexcept;
};

struct OutputReservation {
  std::string suffix;  // "" for the plain set, else "_N"
  GenerationLock lock;
};

// ".krn_generation{suffix}.lock" in dir.
std::filesystem::path generation_lock_path(const std::filesystem::path& dir, std::string_view suffix);

// The set's lock, or std::nullopt when another run holds it. A lock file
// that nobody holds is taken over.
Result<std::optional<GenerationLock>> try_lock_generation(const std::filesystem::path& dir, std::string_view suffix);

// files: every output of the generation under its plain name; dir: the folder
// of the lock files; limit: the highest set number tried. The hidden temporary
// files that an interrupted generation of the chosen set left are removed.
Result<OutputReservation> reserve_output_suffix(std::span<const std::filesystem::path> files,
                                                const std::filesystem::path& dir, std::uint32_t limit);

}  // namespace krn::exporter
