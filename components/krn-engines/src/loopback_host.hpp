#pragma once

#include <string>

namespace krn::engines {

// True when the URL's host is a loopback address by its name alone:
// localhost, 127.0.0.0/8 in any form libcurl accepts, or ::1 (also written
// as an IPv4-mapped 127 address). False for a URL libcurl cannot parse.
bool has_loopback_host(const std::string& url);

}  // namespace krn::engines
