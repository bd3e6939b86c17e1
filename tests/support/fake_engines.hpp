#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Loopback stand-ins for the speech engine servers: a VOICEVOX-style engine
// (/version, /speakers, /audio_query, /synthesis) and an XTTS API server
// (/speakers, /get_tts_settings, /set_tts_settings, /tts_to_audio/). They
// answer with real JSON and real WAV audio, record what they were asked and
// can be told to misbehave per path.
namespace krn::fake {

enum class FakeKind { voicevox, xtts };

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, as it came after "?"
  std::string body;
  std::string content_type;
  int remote_port = 0;  // the same port for requests on one kept-alive connection
  std::chrono::steady_clock::time_point received;
};

// What a path does instead of (or before) its normal answer.
struct Fault {
  int status = 0;                   // answer with this status and a short text body
  std::optional<std::string> body;  // answer 200 with this raw body as JSON
  std::string body_type = "application/json";
  bool hang = false;                   // never answer while the server runs
  bool truncate = false;               // announce the full WAV, send half, close
  std::uint64_t huge = 0;              // answer 200 with this many bytes, made as they are sent
  bool announce = false;               // give the huge answer's length instead of sending it chunked
  std::chrono::milliseconds delay{0};  // wait, then answer as usual

  static Fault answer(int status) {
    Fault f;
    f.status = status;
    return f;
  }
  static Fault with_body(std::string body) {
    Fault f;
    f.body = std::move(body);
    return f;
  }
  static Fault with_wav(std::string wav) {
    Fault f;
    f.body = std::move(wav);
    f.body_type = "audio/wav";
    return f;
  }
  static Fault hanging() {
    Fault f;
    f.hang = true;
    return f;
  }
  static Fault truncated() {
    Fault f;
    f.truncate = true;
    return f;
  }
  static Fault huge_answer(std::uint64_t bytes, bool announce) {
    Fault f;
    f.huge = bytes;
    f.announce = announce;
    return f;
  }
  static Fault delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
  }
};

class FakeEngineServer {
 public:
  // Listens on `host` at `port` (0: an ephemeral port) before returning.
  explicit FakeEngineServer(FakeKind kind, const std::string& host = "127.0.0.1", int port = 0);
  ~FakeEngineServer();
  FakeEngineServer(const FakeEngineServer&) = delete;
  FakeEngineServer& operator=(const FakeEngineServer&) = delete;

  FakeKind kind() const { return kind_; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void set_fault(const std::string& path, Fault fault);
  void clear_faults();

  // The /speakers answer.
  void set_speakers(nlohmann::json speakers);
  // The XTTS settings object; /set_tts_settings replaces it.
  nlohmann::json settings() const;
  void set_settings(nlohmann::json settings);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  // Waits until at least `count` requests arrived; false at the deadline.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Called for every request as it arrives, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook);

  // Ends hangs and delays, stops listening and joins the server thread.
  void stop();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  std::optional<Fault> record(const httplib::Request& req);
  void route(const std::string& method, const std::string& path, Handler normal);
  void install_voicevox();
  void install_xtts();

  const FakeKind kind_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::set<std::string> known_paths_;  // filled before the server starts

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Fault> faults_;
  nlohmann::json speakers_;
  nlohmann::json settings_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> hook_;
};

// The default answers.
nlohmann::json default_voicevox_speakers();
nlohmann::json default_xtts_speakers();
nlohmann::json default_xtts_settings();

// Length of the fake speech: 0.1 s per code point of `text`, divided by
// `speed` (values of 0 or less count as 1).
double fake_speech_seconds(std::string_view text, double speed);

// A 440 Hz tone as a WAV file.
std::string make_wav_pcm16(double seconds, std::uint32_t sample_rate, std::uint16_t channels);
std::string make_wav_float32(double seconds, std::uint32_t sample_rate);

}  // namespace krn::fake
