#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A program built for another processor than this machine's: the system
// refuses to run it (ENOEXEC), unless binfmt_misc hands it to an emulator.
namespace krn::test {

// Writes, executable, an ELF64 program that exits 0 on the other processor
// (AArch64 on x86-64 machines, x86-64 on any other).
void write_foreign_program(const std::filesystem::path& path);

// The enabled binfmt_misc handler that would run the file, if there is one.
std::optional<std::string> binfmt_handler_for(const std::filesystem::path& path);

}  // namespace krn::test
