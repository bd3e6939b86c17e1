#include "exec_search.hpp"

#include <cstdlib>
#include <utility>

namespace krn::platform {
namespace {

// The name itself when it holds a slash, else the name in each folder of
// PATH (the default search path without one; an empty folder is the
// working folder).
std::vector<std::string> exec_candidates(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates.push_back(folder.empty() ? name : folder + "/" + name);
    if (end == std::string::npos) return candidates;
    start = end + 1;
  }
}

}  // namespace

ExecSearch::ExecSearch(std::vector<std::string> command)
    : command_(std::move(command)), paths_(exec_candidates(command_.empty() ? "" : command_[0])) {
  static char shell[] = "/bin/sh";
  shell_argv_ = {shell, nullptr};
  for (auto& arg : command_) {
    argv_.push_back(arg.data());
    if (argv_.size() > 1) shell_argv_.push_back(arg.data());
  }
  argv_.push_back(nullptr);
  shell_argv_.push_back(nullptr);
  for (const auto& path : paths_) names_.push_back(path.c_str());
  names_.push_back(nullptr);
}

}  // namespace krn::platform
