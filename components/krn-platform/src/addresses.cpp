/*
 * Parses the text as IPv4 first and as IPv6 second with inet_pton, then tests the binary address.
 * An IPv4 address mapped into IPv6 is reduced to its last four bytes and judged as IPv4.
 */
#include "krn/platform/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace krn::platform {

namespace {

bool is_loopback_v4(const in_addr& address) {
  const std::uint32_t value = ntohl(address.s_addr);
  return (value >> 24) == 127 || value == 0;
}

bool is_loopback_v6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  in_addr mapped{};
  std::memcpy(&mapped.s_addr, &address.s6_addr[12], sizeof mapped.s_addr);  // both in network order
  return is_loopback_v4(mapped);
}

}  // namespace

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return is_loopback_v4(v4);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && is_loopback_v6(v6);
}

}  // namespace krn::platform
