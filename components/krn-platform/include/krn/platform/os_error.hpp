#pragma once

#include <string_view>

// A failed system call: its errno and its name, for messages and tests.
namespace krn::platform {

struct OsError {
  int code = 0;
  const char* call = "";

  // By the call's name, not the address of its text.
  friend bool operator==(const OsError& a, const OsError& b) {
    return a.code == b.code && std::string_view(a.call) == std::string_view(b.call);
  }
};

}  // namespace krn::platform
