/*
 * Sets PATH while a PathSetting lives, restoring the earlier value on destruction or unsetting
 * PATH if it had none.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace krn::test {

// PATH for as long as the object lives.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) {
    // Copies the old value now, since the setenv below may invalidate the returned pointer.
    if (const char* was = std::getenv("PATH")) saved_ = was;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathSetting() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace krn::test
