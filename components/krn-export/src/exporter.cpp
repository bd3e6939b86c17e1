/*
 * Helpers that the exporters share. They check that a file exists, convert doubles to saturated
 * integers, write files atomically with the path attached to any error, and give the numbered path
 * of a file under output_dir/timeline.
 */
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "exporter_common.hpp"
#include "krn/core/file_error.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/platform/atomic_file.hpp"

namespace krn::exporter {

const std::string_view log_target = "krn_export::exporter";

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::uint64_t saturating_u64(double value) {
  // The negated test also sends NaN to 0.
  if (!(value > 0.0)) return 0;
  // 2^64 is the first double past the range, and casting it or anything above it would be
  // undefined.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_file_atomically(path, bytes); !written)
    return fail(write_error(written.error(), path));
  return {};
}

Result<std::filesystem::path> timeline_output(const Exporter& exporter, std::string_view file,
                                              std::string_view suffix) {
  std::filesystem::path dir = exporter.output_dir / "timeline";
  // The folder is made before the path is numbered, so the later write has somewhere to go.
  if (auto created = create_folders(dir); !created) return fail(std::move(created.error()));
  return numbered_path(dir / file, suffix);
}

}  // namespace krn::exporter
