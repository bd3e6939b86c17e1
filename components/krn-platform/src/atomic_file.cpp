#include "krn/platform/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "krn/platform/write_all.hpp"

namespace krn::platform {

namespace {

std::atomic<WriteFault> write_fault{nullptr};

// Six characters from [0-9A-Za-z], as mkstemp would pick them.
std::string random_suffix() {
  static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to be unused: O_EXCL below checks that.
    static std::atomic<unsigned> counter{0};
    unsigned value = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid()) << 8;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(value >>= 5);
  }
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

}  // namespace

tl::expected<AtomicFile, OsError> AtomicFile::create(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temporary = folder / ("." + name + ".tmp-" + random_suffix());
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
  other.temporary_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

tl::expected<void, OsError> AtomicFile::write(std::span<const std::byte> bytes) {
  if (!fd_) return tl::unexpected(OsError{EBADF, "write"});
  int code = 0;
  if (WriteFault fault = write_fault.load()) code = fault(size_);
  if (code == 0) {
    auto written = write_all(fd_.get(), bytes.data(), bytes.size());
    // A write that takes nothing: the device is full.
    if (!written) code = written.error().code != 0 ? written.error().code : ENOSPC;
  }
  if (code != 0) {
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
  if (error.code == 0 && ::rename(temporary_.c_str(), final_.c_str()) != 0) error = {errno, "rename"};
  if (error.code != 0) {
    discard();
    return tl::unexpected(error);
  }
  temporary_.clear();
  return {};
}

tl::expected<void, OsError> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return tl::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

void set_write_fault_for_tests(WriteFault fault) { write_fault.store(fault); }

}  // namespace krn::platform
