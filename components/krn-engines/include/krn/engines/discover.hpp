#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krn::engines {

// The executable to launch for "voicevox" or "aivis": the configured one
// when it exists (a bare name: when it is found on PATH), else the first
// engine installed in one of the product's usual folders, else the
// configured value as it is. Other engines get `configured` unchanged.
std::optional<std::string> discover_exe_path(std::string_view engine, const std::optional<std::string>& configured);

}  // namespace krn::engines
