/*
 * Helpers for tests that run the built executable as a separate process. read_file and write_file
 * move whole files as raw bytes. run_kestrune copies this process's environment and applies the
 * overrides to it. It spawns KRN_EXE in the given working directory with stdout and stderr sent to
 * files in a temporary folder. Once the child ends, those files are read back and returned
 * together with the exit status.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

// The current environment is read from here and copied, so overrides never change the test process
// itself.
extern char** environ;

namespace krn::app::test {

using krn::test::TempDir;

// A file that cannot be opened reads as an empty string, because nothing is inserted into the
// stream.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct RunResult {
  // Stays -1 when the spawn itself fails.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built kestrune with the arguments; env entries set (value) or
// remove (nullopt) variables of this process's environment.
inline RunResult run_kestrune(const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              const std::filesystem::path& cwd = std::filesystem::current_path()) {
  TempDir capture;
  const auto out_path = capture / "out";
  const auto err_path = capture / "err";

  std::map<std::string, std::string> vars;
  // Entries without '=' are dropped; the map orders the names and keeps one value per name.
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into env_text, which must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{KRN_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are opened in the child only, and each run truncates its capture files.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Only the child changes directory, so the tests' own working directory is unaffected.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  RunResult result;
  if (posix_spawn(&pid, KRN_EXE, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    // Retries a wait that a signal interrupted; otherwise status would be read before the child
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell convention for a child ended by a signal: SIGKILL (9) is reported as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read even when the spawn failed; the files then do not exist and give empty text.
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace krn::app::test
