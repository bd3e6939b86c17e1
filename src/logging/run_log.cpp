/*
 * Opens a project's run.log and swaps it in and out of the shared slot. The slot's mutex also
 * guards writes, so a file is never replaced mid-write.
 */
#include "run_log.hpp"

#include <fmt/format.h>

namespace krn::app {

Result<LogFile> open_run_log(const std::filesystem::path& folder) {
  auto path = folder / "run.log";
  auto file = LogFile::open_append(path);
  if (!file) return fail(file.error().wrap(fmt::format("ログファイルを開けません: {}", path.native())));
  return file;
}

void set_run_log(RunLogSlot& slot, std::optional<LogFile> file) {
  std::lock_guard lock(slot.mutex);
  slot.file = std::move(file);
}

Result<> RunLogWriter::write_all(std::string_view line) const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->file) return {};
  return slot_->file->write_all(line);
}

}  // namespace krn::app
