#pragma once

// What the program does to its own process before anything else runs.
namespace krn::platform {

// Opens the null device on every closed standard descriptor (0, 1, 2), so
// that no file or socket opened later lands on one and gets console output.
void reopen_closed_stdio();

// A write to a closed pipe or socket then fails with EPIPE instead of ending
// the program. Children get the default back before they exec.
void ignore_sigpipe();

}  // namespace krn::platform
