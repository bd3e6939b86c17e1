#include "loopback_host.hpp"

#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "krn/platform/addresses.hpp"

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

// `host` as libcurl's URL parser gives it: IPv4 in four decimal parts
// whatever form the URL used, IPv6 in brackets without its zone.
bool is_loopback(std::string_view host) {
  const std::string name = lower(host);
  if (is_localhost_name(name)) return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    return platform::is_loopback_address(name.substr(1, name.size() - 2));
  return platform::is_loopback_address(name);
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
