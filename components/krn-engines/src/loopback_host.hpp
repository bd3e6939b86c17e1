#pragma once

#include <string>

namespace krn::engines {

// True when the URL's host reaches this machine by its name alone:
// localhost and names ending in ".localhost" (libcurl resolves them itself),
// 127.0.0.0/8 and 0.0.0.0 in any form libcurl accepts, ::1 and :: (also as
// IPv4-mapped addresses). False for a URL libcurl cannot parse.
bool has_loopback_host(const std::string& url);

}  // namespace krn::engines
