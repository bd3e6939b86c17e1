/*
 * Gives a render a hidden file beside its output, named .<stem>.tmp-<6 letters or digits><ext>,
 * which is later renamed over the output or removed. The constructor first passes each matching
 * file in the folder to remove_unheld_file. It then tries up to 100 random names for a locked
 * file; if none is locked, it falls back to a name that does not yet exist. commit renames the
 * file and drops the lock; remove cleans up unless commit succeeded.
 */
#include "krn/video/temporary_output.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "krn/core/text_file.hpp"
#include "krn/platform/atomic_file.hpp"
#include "krn/platform/files.hpp"

namespace krn::video {

namespace {

namespace fs = std::filesystem;

// As long as random_name_part makes them.
constexpr std::size_t kRandomLength = 6;

fs::path hidden_path(const fs::path& output, std::string_view random) {
  const fs::path name = output.filename();
  return output.parent_path() / fmt::format(".{}.tmp-{}{}", name.stem().native(), random, name.extension().native());
}

bool is_name_character(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `candidate` is a hidden render name of the output named `name`.
bool is_render_of(std::string_view candidate, const fs::path& name) {
  // Example: for out.mp4 the head is ".out.tmp-", so ".out.tmp-a1B2c3.mp4" matches. A name with 5
  // or 7 random characters, or a dot among them, does not.
  const std::string head = "." + name.stem().native() + ".tmp-";
  const std::string extension = name.extension().native();
  if (candidate.size() != head.size() + kRandomLength + extension.size() || !candidate.starts_with(head) ||
      !candidate.ends_with(extension))
    return false;
  const std::string_view random = candidate.substr(head.size(), kRandomLength);
  return std::all_of(random.begin(), random.end(), is_name_character);
}

// What composes of this output left when they were killed.
void remove_dead_renders(const fs::path& output) {
  const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::error_code error;
  fs::directory_iterator entry(folder, error), end;
  // A folder that cannot be listed, or an error during the listing, just ends the sweep.
  for (; !error && entry != end; entry.increment(error)) {
    if (is_render_of(entry->path().filename().native(), output.filename()))
      (void)platform::remove_unheld_file(entry->path());
  }
}

}  // namespace

TemporaryOutput::TemporaryOutput(fs::path output) : output_(std::move(output)) {
  remove_dead_renders(output_);
  // A lock error stops the attempts. An empty result means the name is taken, and another name is
  // tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = hidden_path(output_, platform::random_name_part());
    auto made = platform::try_lock_file(temporary_);
    if (!made) break;
    if (*made) {
      held_ = std::move(**made);
      return;
    }
  }
  // ffmpeg creates the file: a missing folder stays ffmpeg's own failure.
  while (platform::path_exists(temporary_)) temporary_ = hidden_path(output_, platform::random_name_part());
}

// After a failed rename nothing changes: the lock stays held and committed_ stays false, so remove
// can still clean up.
Result<void> TemporaryOutput::commit() {
  std::error_code ec;
  fs::rename(temporary_, output_, ec);
  if (ec) {
    return fail(
        os_error(ec.value()).wrap(fmt::format("出力ファイルを置き換えられません: {}", core::path_text(output_))));
  }
  committed_ = true;
  held_.reset();
  return {};
}

// A held file goes to release_lock_file with its path. Without a lock, the file is removed if
// ffmpeg made it, and any error is ignored.
void TemporaryOutput::remove() noexcept {
  if (committed_) return;
  if (held_) {
    platform::release_lock_file(held_, temporary_);
    return;
  }
  std::error_code ec;
  fs::remove(temporary_, ec);
}

}  // namespace krn::video
