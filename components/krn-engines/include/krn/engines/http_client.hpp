#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "krn/core/config.hpp"
#include "krn/core/error.hpp"

// The run's one HTTP client on libcurl, shared by every engine: one cache of
// kept-alive connections, DNS answers and TLS sessions for all transfers.
namespace krn::engines {

// Query parameters in the order they are sent.
using Query = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string url;
  long status = 0;
  // The body, or why it could not be read in full after the status arrived.
  Result<std::string> body;

  bool success() const { return status >= 200 && status <= 299; }
};

// Real answers stay far below these: a JSON answer, and the WAV bytes of
// one spoken line.
inline constexpr std::size_t kMaxJsonAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxAudioAnswerBytes = std::size_t{256} << 20;

// What one request may take beyond the client's own time-outs.
struct RequestBounds {
  // A longer body is refused while it arrives.
  std::size_t max_body = kMaxJsonAnswerBytes;
  // A whole-request time-out tighter than the client's, when given.
  std::optional<std::chrono::milliseconds> time_limit;
};

class HttpClient {
 public:
  // Sets the connect time-out and the whole-request time-out and leaves
  // everything else at libcurl's defaults, except that requests to a
  // loopback host never go through a proxy.
  static Result<std::shared_ptr<HttpClient>> create(const core::HttpConfig& config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails only when no response arrived (refused, timed out, cancelled,
  // invalid URL); a failure after the status line, a body beyond its
  // bound included, is left in the body.
  Result<HttpResponse> get(const std::string& url, std::stop_token stop = {}, RequestBounds bounds = {}) const;
  Result<HttpResponse> post(const std::string& url, const Query& query, const std::optional<nlohmann::json>& body,
                            std::stop_token stop = {}, RequestBounds bounds = {}) const;

 private:
  struct Shared;
  explicit HttpClient(std::unique_ptr<Shared> shared, const core::HttpConfig& config);
  Result<HttpResponse> perform(const std::string& url, bool post, const std::optional<std::string>& json_body,
                               std::stop_token stop, const RequestBounds& bounds) const;

  std::unique_ptr<Shared> shared_;
  long connect_timeout_s_;
  long request_timeout_s_;
};

// Real engine answers nest a handful of levels; a deeper one is refused
// before anything walks it.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::string_view kNestedTooDeeply = "the engine's answer is nested too deeply";

// The body as JSON, with the client's decoding error when it is not, and
// kNestedTooDeeply when it nests more than kMaxJsonDepth arrays and objects.
Result<nlohmann::json> json_body(const HttpResponse& response);
bool nested_too_deeply(const Error& error);
// The same, also refusing a value that is not an array.
Result<nlohmann::json> json_array_body(const HttpResponse& response);

// application/x-www-form-urlencoded as browsers write it: UTF-8, a space as "+".
std::string form_encode(const Query& query);

// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_text(long status);

}  // namespace krn::engines
