#pragma once

#include <string>
#include <vector>

namespace krn::platform {

// What child::exec_first needs to start a program, made before the fork:
// after it nothing may allocate.
class ExecSearch {
 public:
  // argv[0] names the program.
  explicit ExecSearch(char* const argv[]);
  ExecSearch(const ExecSearch&) = delete;
  ExecSearch& operator=(const ExecSearch&) = delete;

  // The names execvp would try for the program, in its order; null-ended.
  const char* const* candidates() const { return names_.data(); }
  // The arguments of /bin/sh for a program file of argv: the shell, a slot
  // for the file, then argv's arguments after the first.
  char** shell_argv() { return shell_argv_.data(); }

 private:
  std::vector<std::string> paths_;
  std::vector<const char*> names_;
  std::vector<char*> shell_argv_;
};

}  // namespace krn::platform
