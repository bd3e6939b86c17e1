#pragma once

#include <string>
#include <vector>

namespace krn::platform {

// A command line and all that child::exec_first needs to start it, made
// before the fork: after it nothing may allocate.
class ExecSearch {
 public:
  // The program, then its arguments.
  explicit ExecSearch(std::vector<std::string> command);
  ExecSearch(const ExecSearch&) = delete;
  ExecSearch& operator=(const ExecSearch&) = delete;

  // The command line as execve takes it; null-ended.
  char* const* argv() const { return argv_.data(); }
  // The names execvp would try for the program, in its order; null-ended.
  const char* const* candidates() const { return names_.data(); }
  // The arguments of /bin/sh for a program file of argv: the shell, a slot
  // for the file, then argv's arguments after the first.
  char** shell_argv() { return shell_argv_.data(); }

 private:
  std::vector<std::string> command_;
  std::vector<char*> argv_;
  std::vector<std::string> paths_;
  std::vector<const char*> names_;
  std::vector<char*> shell_argv_;
};

}  // namespace krn::platform
