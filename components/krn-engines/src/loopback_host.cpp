#include "loopback_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace krn::engines {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// libcurl answers these names itself with loopback addresses and never asks
// the resolver. A name with a trailing dot is not among them.
bool is_localhost_name(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

// 127.0.0.0/8, and 0.0.0.0, which a connection reaches this machine through.
bool is_loopback_v4(const in_addr& address) {
  const std::uint32_t value = ntohl(address.s_addr);
  return (value >> 24) == 127 || value == 0;
}

// ::1, :: (the unspecified address, as 0.0.0.0), and either IPv4 form mapped.
bool is_loopback_v6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  in_addr mapped{};
  std::memcpy(&mapped.s_addr, &address.s6_addr[12], sizeof mapped.s_addr);  // both in network order
  return is_loopback_v4(mapped);
}

// `host` as libcurl's URL parser gives it: IPv4 in four decimal parts
// whatever form the URL used, IPv6 in brackets without its zone.
bool is_loopback(std::string_view host) {
  const std::string name = lower(host);
  if (is_localhost_name(name)) return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string address = name.substr(1, name.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && is_loopback_v6(v6);
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && is_loopback_v4(v4);
}

}  // namespace

bool has_loopback_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  // The flags libcurl itself parses a transfer's URL with.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, decltype(&curl_free)> owned(host, &curl_free);
  return is_loopback(host);
}

}  // namespace krn::engines
