/*
 * Writes a minimal 64-bit ELF executable for another architecture (aarch64 when built for x86_64,
 * x86_64 otherwise) whose code only exits, and asks binfmt_misc whether an enabled handler would
 * run such a file. binfmt_handler_for reads the file's first 256 bytes and matches them against
 * each registered entry through takes(), by extension or by magic and mask at an offset.
 */
#include "foreign_program.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace krn::test {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = 183;  // EM_AARCH64
// mov x0, #0; mov x8, #93 (exit); svc #0
constexpr char kExit[] = "\x00\x00\x80\xd2\xa8\x0b\x80\xd2\x01\x00\x00\xd4";
#else
constexpr std::uint16_t kMachine = 62;  // EM_X86_64
// xor edi, edi; mov eax, 60 (exit); syscall
constexpr char kExit[] = "\x31\xff\xb8\x3c\x00\x00\x00\x0f\x05";
#endif

// Load address of the single segment; the entry point lies kHeaders bytes above it.
constexpr std::uint64_t kBase = 0x400000;
constexpr std::size_t kHeaders = 64 + 56;  // the file header and one program header

// Writes value little-endian in `size` bytes from `at`; the string must already be long enough.
void put(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Shorter than `size` when the file is shorter, and empty when it cannot be opened.
std::string read_head(const fs::path& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string head(size, '\0');
  in.read(head.data(), static_cast<std::streamsize>(size));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Two hex digits per byte; a trailing odd digit is ignored.
std::string hex_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Whether the handler described by `entry` (a file of binfmt_misc) takes
// the file whose first bytes are `head`.
bool takes(const std::string& entry, const fs::path& path, const std::string& head) {
  std::istringstream lines(entry);
  std::string line;
  // The first line must be exactly "enabled"; a disabled entry never matches.
  if (!std::getline(lines, line) || line != "enabled") return false;
  std::size_t offset = 0;
  std::string magic, mask;
  for (std::string key; lines >> key && std::getline(lines, line);) {
    // Each line is a key word, then the rest of the line, whose leading space substr(1) drops.
    const std::string value = line.empty() ? line : line.substr(1);
    // An extension entry decides on the file name alone.
    if (key == "extension") return path.extension() == value;
    if (key == "offset") offset = std::stoul(value);
    if (key == "magic") magic = hex_bytes(value);
    if (key == "mask") mask = hex_bytes(value);
  }
  if (magic.empty() || head.size() < offset + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    // Mask bytes past its end count as 0xff, so those magic bytes must match in every bit.
    const auto bits = static_cast<unsigned char>(i < mask.size() ? mask[i] : '\xff');
    if (((static_cast<unsigned char>(head[offset + i]) ^ static_cast<unsigned char>(magic[i])) & bits) != 0)
      return false;
  }
  return true;
}

}  // namespace

void write_foreign_program(const fs::path& path) {
  // sizeof counts the terminating NUL, hence the - 1; giving the length keeps the code's zero
  // bytes.
  const std::string code(kExit, sizeof kExit - 1);
  std::string elf(kHeaders, '\0');
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  elf[4] = 2;          // 64-bit
  elf[5] = 1;          // little-endian
  elf[6] = 1;          // ELF version
  put(elf, 16, 2, 2);  // an executable
  put(elf, 18, kMachine, 2);
  // e_version 1; 52 to 58 below hold the header size 64, the program header size 56, one program
  // header and 64 again.
  put(elf, 20, 1, 4);
  put(elf, 24, kBase + kHeaders, 8);  // entry: the code after the headers
  put(elf, 32, 64, 8);                // program headers right after this one
  put(elf, 52, 64, 2);
  put(elf, 54, 56, 2);
  put(elf, 56, 1, 2);
  put(elf, 58, 64, 2);
  // One loadable, readable and executable segment: the whole file.
  put(elf, 64, 1, 4);
  put(elf, 68, 5, 4);
  put(elf, 80, kBase, 8);
  put(elf, 88, kBase, 8);
  // File size and memory size both cover the headers plus the code, since the segment maps the
  // whole file.
  put(elf, 96, kHeaders + code.size(), 8);
  put(elf, 104, kHeaders + code.size(), 8);
  put(elf, 112, 0x1000, 8);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << elf << code;
  // Replaces the mode so that the owner can execute the file.
  fs::permissions(path, fs::perms::owner_all);
}

// nullopt when binfmt_misc is not enabled, its directory cannot be read or no entry takes the
// file; directory errors go to ec instead of throwing.
std::optional<std::string> binfmt_handler_for(const fs::path& path) {
  const fs::path handlers = "/proc/sys/fs/binfmt_misc";
  std::ifstream status(handlers / "status");
  std::string state;
  if (!std::getline(status, state) || state != "enabled") return std::nullopt;
  const std::string head = read_head(path, 256);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(handlers, ec)) {
    const std::string name = entry.path().filename();
    if (name == "status" || name == "register") continue;
    std::ifstream in(entry.path());
    if (takes(std::string(std::istreambuf_iterator<char>(in), {}), path, head)) return name;
  }
  return std::nullopt;
}

}  // namespace krn::test
