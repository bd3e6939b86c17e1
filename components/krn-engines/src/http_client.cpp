#include "krn/engines/http_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>
#include <stop_token>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "loopback_host.hpp"

namespace krn::engines {

namespace {

std::once_flag global_once;
CURLcode global_result = CURLE_OK;

// libcurl refuses time-outs whose milliseconds overflow an int; anything
// that long is as good as none.
long clamp_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t max = INT_MAX / 1000;
  return static_cast<long>(seconds > max ? max : seconds);
}

// A time limit in libcurl's milliseconds: at least 1, since 0 means none.
long clamp_milliseconds(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, INT_MAX));
}

// The answer as it arrives, refused once it would grow past its bound or
// when the memory for it runs out.
struct Body {
  CURL* handle = nullptr;
  std::string text;
  std::size_t max = 0;
  bool sized = false;
  bool too_long = false;
  bool out_of_memory = false;
};

// Room for `needed` bytes: an announced length at once, else doubling, but
// never past the bound, so an answer within it never takes twice the bound.
void make_room(Body& body, std::size_t needed) {
  if (!body.sized) {
    body.sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(body.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= body.max) {
      needed = std::max(needed, static_cast<std::size_t>(announced));
    }
  }
  if (needed > body.text.capacity()) body.text.reserve(std::min(std::max(needed, 2 * body.text.capacity()), body.max));
}

// Called from libcurl's C code, which no exception may cross.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& body = *static_cast<Body*>(user);
  const size_t bytes = size * count;
  if (bytes > body.max - body.text.size()) {
    body.too_long = true;
    return 0;  // anything but `bytes` aborts the transfer
  }
  try {
    make_room(body, body.text.size() + bytes);
    body.text.append(data, bytes);
  } catch (const std::bad_alloc&) {
    body.out_of_memory = true;
    return 0;
  }
  return bytes;
}

Error too_long_error(const std::string& url, std::size_t max) {
  return Error(fmt::format("{} からの応答が {} MiB を超えたため受信を中止しました", url, max >> 20));
}

Error out_of_memory_error(const std::string& url) {
  return Error(fmt::format("{} からの応答を保持するメモリが足りないため受信を中止しました", url));
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

Error transfer_error(CURLcode code, const char* detail_buffer, const std::string& url, bool status_arrived) {
  std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error(fmt::format("request to {} was cancelled", url));
  if (status_arrived) {
    return Error(detail).wrap(fmt::format("error reading the response body from {}", url));
  }
  std::string message;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      message = fmt::format("invalid URL: {}", url);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      message = fmt::format("could not resolve the host of {}", url);
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      message = fmt::format("could not resolve the proxy for {}", url);
      break;
    case CURLE_COULDNT_CONNECT:
      message = fmt::format("could not connect to {}", url);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      message = fmt::format("request to {} timed out", url);
      break;
    case CURLE_GOT_NOTHING:
      message = fmt::format("no response from {}", url);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      message = fmt::format("TLS error with {}", url);
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      message = fmt::format("connection to {} failed", url);
      break;
    default:
      message = fmt::format("request to {} failed", url);
      break;
  }
  return Error(detail).wrap(message);
}

}  // namespace

// What every transfer of the run shares. DNS answers and TLS sessions sit in
// a curl share object. Connections do not: libcurl's shared connection cache
// is not thread-safe (its known bug 11.11), so kept-alive connections live in
// a pool of multi handles instead, each used by one transfer at a time and
// handed to the next one, most recently used first.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;

  ~Shared() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURLM* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* multi) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(multi);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks.at(data).unlock(); }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(const core::HttpConfig& config) {
  std::call_once(global_once, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) {
    return fail(Error(curl_easy_strerror(global_result)).wrap("libcurl could not be initialised"));
  }
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("the HTTP connection cache could not be created");
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
    if (code != CURLSHE_OK) {
      return fail(Error(curl_share_strerror(code)).wrap("the HTTP connection cache could not be set up"));
    }
  }
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), config));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared, const core::HttpConfig& config)
    : shared_(std::move(shared)),
      connect_timeout_s_(clamp_seconds(config.connect_timeout_s)),
      request_timeout_s_(clamp_seconds(config.request_timeout_s)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const std::string& url, std::stop_token stop, RequestBounds bounds) const {
  return perform(url, false, std::nullopt, std::move(stop), bounds);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const Query& query,
                                      const std::optional<nlohmann::json>& body, std::stop_token stop,
                                      RequestBounds bounds) const {
  std::string full = query.empty() ? url : url + "?" + form_encode(query);
  std::optional<std::string> text;
  if (body) text = body->dump();
  return perform(full, true, text, std::move(stop), bounds);
}

Result<HttpResponse> HttpClient::perform(const std::string& url, bool post, const std::optional<std::string>& json_body,
                                         std::stop_token stop, const RequestBounds& bounds) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  auto give_back = [this](CURLM* m) { shared_->give_back(m); };
  std::unique_ptr<CURLM, decltype(give_back)> multi(shared_->take(), give_back);
  if (!easy || !multi) return fail(fmt::format("request to {} failed: out of memory", url));

  HttpResponse response;
  response.url = url;
  Body body;
  body.handle = easy.get();
  body.max = bounds.max_body;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Time-outs must not be delivered by SIGALRM in a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s_);
  if (bounds.time_limit) {
    long limit = clamp_milliseconds(*bounds.time_limit);
    if (request_timeout_s_ > 0) limit = std::min(limit, request_timeout_s_ * 1000);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request_timeout_s_);
  }
  // The environment's proxy settings stay for other hosts; an empty proxy
  // overrides them for this transfer alone.
  if (has_loopback_host(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // An announced length beyond the bound is refused before any body byte.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_body));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_stop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& data = json_body ? *json_body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
    // Only a JSON body gets a content type; libcurl would otherwise claim a
    // form for every POST. Without "Expect" no body waits for a 100 answer.
    curl_slist* list = curl_slist_append(nullptr, json_body ? "Content-Type: application/json" : "Content-Type:");
    if (list != nullptr) {
      if (curl_slist* more = curl_slist_append(list, "Expect:")) list = more;
    }
    headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  {
    // A stop request wakes the poll below at once instead of at its next tick.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode code = curl_multi_perform(multi.get(), &running);
      if (code != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(detail, sizeof detail, "%s", curl_multi_strerror(code));
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(multi.get(), &left);
        result = message != nullptr ? message->data.result : CURLE_OK;
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  if (result != CURLE_OK) {
    Error error = transfer_error(result, detail, url, status != 0);
    if (body.out_of_memory) {
      error = out_of_memory_error(url);
    } else if (body.too_long || result == CURLE_FILESIZE_EXCEEDED) {
      error = too_long_error(url, bounds.max_body);
    }
    if (status == 0) return fail(std::move(error));
    response.body = tl::unexpected<Error>(std::move(error));
  } else {
    response.body = std::move(body.text);
  }
  return response;
}

Result<nlohmann::json> json_body(const HttpResponse& response) {
  if (!response.body) return fail(response.body.error());
  try {
    // Copying and writing a value recurse once per level; the parser itself
    // does not, so the depth is bounded while parsing.
    bool too_deep = false;
    auto bound = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      bool opens =
          event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
      if (opens && depth >= kMaxJsonDepth) too_deep = true;
      return !too_deep;
    };
    auto value = nlohmann::json::parse(*response.body, bound);
    if (too_deep) return fail(std::string(kNestedTooDeeply));
    return value;
  } catch (const nlohmann::json::exception& e) {
    std::string detail = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = detail.find("] "); detail.starts_with("[json.exception") && end != std::string::npos) {
      detail.erase(0, end + 2);
    }
    return fail(Error(detail).wrap(fmt::format("error decoding the response body from {}", response.url)));
  }
}

bool nested_too_deeply(const Error& error) { return error.message() == kNestedTooDeeply; }

Result<nlohmann::json> json_array_body(const HttpResponse& response) {
  auto value = json_body(response);
  if (value && !value->is_array()) {
    return fail(Error(fmt::format("expected a JSON array, found {}", value->type_name()))
                    .wrap(fmt::format("error decoding the response body from {}", response.url)));
  }
  return value;
}

std::string form_encode(const Query& query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
                  c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  };
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace krn::engines
