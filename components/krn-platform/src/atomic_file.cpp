/*
 * Implements AtomicFile and its helpers. create claims an unused hidden name with O_EXCL, write
 * appends through write_all_to_file, and commit closes and renames over the final name. discard
 * handles every failure and the destructor. An empty temporary_ marks a file that is committed,
 * moved from or discarded. remove_leftover_temporaries uses final_name_of to spot names in the
 * form create makes.
 */
#include "krn/platform/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "krn/platform/write_all.hpp"

namespace krn::platform {

namespace {

std::atomic<WriteFault> write_fault{nullptr};

constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view tmp_mark = ".tmp-";
constexpr std::size_t random_length = 6;

// The final name of a temporary file ".NAME.tmp-XXXXXX", or "" for any other name.
std::string_view final_name_of(std::string_view temporary) {
  const std::size_t tail = tmp_mark.size() + random_length;
  // Example: ".a.tmp-Ab12Cd" has 13 characters and tail is 11, so it passes the length test (more
  // than 12, leaving at least one character of final name) and yields "a".
  if (temporary.size() <= 1 + tail || temporary.front() != '.') return {};
  const std::string_view random = temporary.substr(temporary.size() - random_length);
  if (temporary.substr(temporary.size() - tail, tmp_mark.size()) != tmp_mark ||
      random.find_first_not_of(alphabet) != std::string_view::npos)
    return {};
  return temporary.substr(1, temporary.size() - 1 - tail);
}

}  // namespace

std::string random_name_part() {
  unsigned char bytes[random_length] = {};
  // A failed or short getrandom falls back to a per-process counter mixed with the pid.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to be unused, which the caller checks.
    static std::atomic<unsigned> counter{0};
    unsigned value = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid()) << 8;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(value >>= 5);
  }
  std::string out;
  // b % 62 maps each byte onto the alphabet; subtracting one drops the terminating null from the
  // count.
  for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

tl::expected<AtomicFile, OsError> AtomicFile::create(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().native();
  // Up to 100 names are tried. Only EEXIST (name taken) moves on to the next name; any other open
  // error returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temporary = folder / ("." + name + std::string(tmp_mark) + random_name_part());
    // 0666 like any new file: the umask decides, as it did for the final name.
    OwnedFd fd = open_owned(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) return AtomicFile(std::move(fd), std::move(temporary), path);
    if (errno != EEXIST) return tl::unexpected(OsError{errno, "open"});
  }
  return tl::unexpected(OsError{EEXIST, "open"});
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      size_(other.size_) {
  // Clearing the source's path keeps its destructor from unlinking the file this object now owns.
  other.temporary_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  // Resetting the descriptor also makes later write and commit calls fail with EBADF.
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

tl::expected<void, OsError> AtomicFile::write(std::span<const std::byte> bytes) {
  if (!fd_) return tl::unexpected(OsError{EBADF, "write"});
  int code = 0;
  // The hook sees size_ before these bytes, so a test can fail the write at a chosen offset.
  if (WriteFault fault = write_fault.load()) code = fault(size_);
  if (code == 0) {
    auto written = write_all_to_file(fd_.get(), bytes.data(), bytes.size());
    if (!written) code = written.error().code;
  }
  if (code != 0) {
    // Any failure drops the temporary file, so partial content never reaches the final name.
    discard();
    return tl::unexpected(OsError{code, "write"});
  }
  size_ += bytes.size();
  return {};
}

tl::expected<void, OsError> AtomicFile::commit() {
  if (!fd_) return tl::unexpected(OsError{EBADF, "close"});
  // Every byte is with the kernel already; a full device failed the write.
  // No fsync: the outputs can be made again, and syncing each voice file
  // cost a third of a project's time.
  OsError error;
  // Linux has closed the descriptor even when close reports EINTR.
  if (::close(fd_.release()) != 0 && errno != EINTR) error = {errno, "close"};
  // Because the temporary file sits in the final name's folder, rename replaces the final name in
  // one step.
  if (error.code == 0 && ::rename(temporary_.c_str(), final_.c_str()) != 0) error = {errno, "rename"};
  if (error.code != 0) {
    discard();
    return tl::unexpected(error);
  }
  // An empty path tells the destructor that the file was committed and must stay.
  temporary_.clear();
  return {};
}

tl::expected<void, OsError> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return tl::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

void remove_leftover_temporaries(std::span<const std::filesystem::path> paths) {
  std::map<std::filesystem::path, std::set<std::string, std::less<>>> names_by_folder;
  for (const auto& path : paths) names_by_folder[path.parent_path()].insert(path.filename().native());
  for (const auto& [folder, names] : names_by_folder) {
    std::error_code error;
    // An empty parent means the working folder. A folder that cannot be listed is skipped.
    std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
    for (; !error && entry != end; entry.increment(error)) {
      const std::filesystem::path name = entry->path().filename();
      const std::string_view final_name = final_name_of(name.native());
      // Only temporaries whose final name is among the given names are removed; unlink errors are
      // ignored.
      if (!final_name.empty() && names.contains(final_name)) ::unlink(entry->path().c_str());
    }
  }
}

void set_write_fault_for_tests(WriteFault fault) { write_fault.store(fault); }

}  // namespace krn::platform
