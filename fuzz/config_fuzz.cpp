// Any bytes: parse_config answers with a Config or one error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "krn/core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = krn::core::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config && config.error().message().empty()) __builtin_trap();
  return 0;
}
