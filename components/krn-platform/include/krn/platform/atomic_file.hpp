#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "krn/platform/os_error.hpp"
#include "krn/platform/owned_fd.hpp"

// Output files that are never seen half written: the bytes go to a hidden
// temporary file beside the final name, which is renamed over the final name
// only once everything is written and closed.
namespace krn::platform {

class AtomicFile {
 public:
  // Creates ".NAME.tmp-XXXXXX" in the folder of path (which must exist),
  // with the mode a new file would get.
  static tl::expected<AtomicFile, OsError> create(const std::filesystem::path& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  // All of the bytes, or the error; after an error only the destructor is left.
  tl::expected<void, OsError> write(std::span<const std::byte> bytes);
  tl::expected<void, OsError> write(std::string_view bytes) { return write(std::as_bytes(std::span(bytes))); }

  // Closes and renames over the final name; on failure the
  // temporary file is removed and the final name left as it was.
  tl::expected<void, OsError> commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  AtomicFile(OwnedFd fd, std::filesystem::path temporary, std::filesystem::path final_path)
      : fd_(std::move(fd)), temporary_(std::move(temporary)), final_(std::move(final_path)) {}
  void discard() noexcept;

  OwnedFd fd_;
  std::filesystem::path temporary_;
  std::filesystem::path final_;
  std::size_t size_ = 0;  // bytes written so far
};

// The whole content at once through an AtomicFile.
tl::expected<void, OsError> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes);
inline tl::expected<void, OsError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically(path, std::as_bytes(std::span(bytes)));
}

// Six characters from [0-9A-Za-z] for a temporary file's name, as mkstemp
// would pick them; the caller checks that the name is unused.
std::string random_name_part();

// Removes the hidden temporary files that AtomicFiles for these paths left
// behind (a run killed while writing). Only for names that no other process
// may be writing now, since its temporary file would go too.
void remove_leftover_temporaries(std::span<const std::filesystem::path> paths);

// Test seam: when set, write() asks it first, with the bytes the file holds
// so far, and fails with the errno it returns (0: none).
using WriteFault = int (*)(std::size_t bytes_so_far);
void set_write_fault_for_tests(WriteFault fault);

}  // namespace krn::platform
