#pragma once

#include <string>
#include <string_view>

namespace krn::engines {

// ASCII letters and digits kept; every other character, whatever its
// encoded length, becomes one "_".
std::string sanitize_key_part(std::string_view text);

// "{name}_{port}": names the start-up lock and the lifetime token, so two
// instances with the same engine configuration share them. Without a port
// after the last ":" the whole url, sanitised, stands in for it.
std::string engine_key(std::string_view name, std::string_view url);

}  // namespace krn::engines
