#pragma once

#include <string>

namespace krn::platform {

// Whether a numeric address leads to this machine: 127.0.0.0/8 and 0.0.0.0
// (a connection to the unspecified address lands on loopback), ::1 and ::,
// and those IPv4 addresses mapped into IPv6. IPv4 is written in four decimal
// parts, IPv6 without brackets; anything else is no such address.
bool is_loopback_address(const std::string& address);

}  // namespace krn::platform
