#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// SHA-256 for golden checks of output bytes.
namespace krn::test {

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The digest of a whole file; empty when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace krn::test
