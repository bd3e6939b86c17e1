#include <cstdio>

#include "krn/core/error.hpp"

// The generate and compose commands are wired up here as their parts land.
int main() {
  std::fputs(krn::error_report(krn::Error("kestrune: この版ではまだ生成を実行できません")).c_str(), stderr);
  return 1;
}
