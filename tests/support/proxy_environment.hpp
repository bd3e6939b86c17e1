#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace krn::test {

// Variables to set (value) or remove (none).
using Environment = std::map<std::string, std::optional<std::string>>;

// Every proxy variable libcurl reads, all naming `proxy_url`, and none
// telling it to go direct: the test runner's own no_proxy is removed too.
inline Environment proxy_environment(const std::string& proxy_url) {
  return {{"http_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url}, {"https_proxy", proxy_url}, {"ALL_PROXY", proxy_url},
          {"all_proxy", proxy_url},  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
}

// This process's environment changed while it lives.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Environment saved_;
};

}  // namespace krn::test
