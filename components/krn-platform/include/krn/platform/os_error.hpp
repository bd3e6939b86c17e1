#pragma once

// A failed system call: its errno and its name, for messages and tests.
namespace krn::platform {

struct OsError {
  int code = 0;
  const char* call = "";

  bool operator==(const OsError&) const = default;
};

}  // namespace krn::platform
