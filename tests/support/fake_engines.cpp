/*
 * Runs a cpp-httplib server on its own thread that answers the routes of one FakeKind with
 * generated JSON and WAV audio. The constructor installs the routes through route(), which wraps
 * each handler so that record() stores the request, runs the on_request hook and returns the
 * path's Fault before the normal answer is built. Paths with no route are recorded by a
 * pre-routing handler instead. mutex_ guards the faults, speakers, settings, recorded requests,
 * hook and stopping_, and changed_ wakes both wait_for_requests and handlers held by a hang or
 * delay. stop() sets stopping_ before stopping httplib so that held handlers return and the listen
 * thread can be joined; the destructor calls it.
 */
#include "fake_engines.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <httplib.h>

namespace krn::fake {

namespace {

// Little-endian, as WAV stores every field: 0x1234 is written as the byte 0x34, then 0x12.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// The same for 32 bits, least significant byte first.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Builds the 44-byte header of a WAV file with a 16-byte fmt chunk; the samples must follow it
// directly.
std::string wav_header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::uint32_t data_bytes) {
  std::string out = "RIFF";
  // The RIFF size counts everything after its first 8 bytes: the 36 header bytes left plus the
  // data, so 44 + data_bytes bytes in all.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, format);
  put_u16(out, channels);
  put_u32(out, rate);
  // Bytes per second; e.g. 24000 Hz, one channel and 16 bits give 24000 * 1 * 2 = 48000.
  put_u32(out, rate * channels * (bits / 8));
  // Block align: the bytes of one frame across all channels.
  put_u16(out, static_cast<std::uint16_t>(channels * (bits / 8)));
  put_u16(out, bits);
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

// A 440 Hz sine at 0.3 of full scale, so every sample stays well inside the range of either output
// format.
double tone(std::size_t frame, std::uint32_t rate) {
  return 0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / rate);
}

// Truncates toward zero; zero, negative or NaN durations give no frames, because the comparison is
// false for them.
std::size_t frames_for(double seconds, std::uint32_t rate) {
  return seconds > 0 ? static_cast<std::size_t>(seconds * rate) : 0;
}

// Falls back when the value is not an object, the key is missing or its value is not a number;
// e.g. "speed": "fast" yields the fallback.
double number_or(const nlohmann::json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : fallback;
}

void answer_json(httplib::Response& res, const nlohmann::json& value) {
  res.set_content(value.dump(), "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& detail) {
  res.status = status;
  answer_json(res, {{"detail", detail}});
}

// `total` zero bytes in 1 MiB pieces, none of them kept: a sender's memory
// stays flat however long the answer.
void answer_huge(httplib::Response& res, std::uint64_t total, bool announce) {
  // One zero-filled 1 MiB buffer is written again and again; the shared_ptr keeps it alive inside
  // the copied lambdas after this function returns.
  auto piece = std::make_shared<std::string>(std::size_t{1} << 20, '\0');
  auto send = [piece, total](size_t offset, httplib::DataSink& sink) {
    // offset counts the bytes already sent; e.g. a total of 2.5 MiB goes out as 1 MiB, 1 MiB and
    // 0.5 MiB, then the sink is closed.
    if (offset >= total) {
      sink.done();
      return true;
    }
    return sink.write(piece->data(), std::min<std::uint64_t>(piece->size(), total - offset));
  };
  // With announce the total goes into Content-Length; otherwise the answer uses chunked transfer
  // encoding and carries no length.
  if (announce) {
    res.set_content_provider(total, "audio/wav",
                             [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
  } else {
    res.set_chunked_content_provider("audio/wav", send);
  }
}

// The false argument turns off exceptions, so malformed JSON comes back as a discarded value,
// mapped here to nullopt.
std::optional<nlohmann::json> parse(const std::string& body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// Skips UTF-8 continuation bytes (10xxxxxx) to count code points; e.g. "あい" is 6 bytes but 2 code
// points, 0.2 s at speed 1. NaN speed also becomes 1, since the negated test catches it.
double fake_speech_seconds(std::string_view text, double speed) {
  std::size_t code_points = 0;
  for (unsigned char c : text) code_points += (c & 0xC0) != 0x80;
  if (!(speed > 0)) speed = 1.0;
  return 0.1 * static_cast<double>(code_points) / speed;
}

std::string make_wav_pcm16(double seconds, std::uint32_t sample_rate, std::uint16_t channels) {
  const std::size_t frames = frames_for(seconds, sample_rate);
  // Format tag 1 is integer PCM; the data holds frames * channels * 2 bytes, each frame repeating
  // one sample on every channel.
  std::string out = wav_header(1, channels, sample_rate, 16, static_cast<std::uint32_t>(frames * channels * 2));
  for (std::size_t i = 0; i < frames; ++i) {
    // Scales the tone's range of ±0.3 to about ±9830.
    auto sample = static_cast<std::int16_t>(tone(i, sample_rate) * 32767.0);
    for (std::uint16_t c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

std::string make_wav_float32(double seconds, std::uint32_t sample_rate) {
  const std::size_t frames = frames_for(seconds, sample_rate);
  // Format tag 3 is IEEE float, one channel, 4 bytes per frame.
  std::string out = wav_header(3, 1, sample_rate, 32, static_cast<std::uint32_t>(frames * 4));
  for (std::size_t i = 0; i < frames; ++i) {
    float sample = static_cast<float>(tone(i, sample_rate));
    std::uint32_t bits;
    // memcpy carries the float's bit pattern into an integer so put_u32 can write it byte by byte.
    std::memcpy(&bits, &sample, 4);
    put_u32(out, bits);
  }
  return out;
}

// Parsed anew on each call, so every server gets its own copy to change.
nlohmann::json default_voicevox_speakers() {
  return nlohmann::json::parse(R"([
    {"name": "話者A", "speaker_uuid": "7ffcb7ce-00ec-4bdc-82cd-45a8889e43ff", "version": "0.14.0",
     "styles": [{"name": "ノーマル", "id": 2, "type": "talk"},
                {"name": "あまあま", "id": 0, "type": "talk"}]},
    {"name": "話者B", "speaker_uuid": "388f246b-8c41-4ac1-8e2d-5d79f3ff56d9", "version": "0.14.0",
     "styles": [{"name": "ノーマル", "id": 3, "type": "talk"},
                {"name": "ささやき", "id": 22, "type": "talk"}]},
    {"name": "話者C", "speaker_uuid": "35b2c544-660e-401e-b503-0e14c635303a", "version": "0.14.0",
     "styles": [{"name": "ふつう", "id": 8, "type": "talk"}]}
  ])");
}

nlohmann::json default_xtts_speakers() {
  return nlohmann::json::parse(R"([
    {"name": "female_01", "voice_id": "female_01", "preview_url": "/sample/female_01.wav"},
    {"name": "male_01", "voice_id": "male_01", "preview_url": "/sample/male_01.wav"}
  ])");
}

nlohmann::json default_xtts_settings() {
  return nlohmann::json::parse(R"({
    "stream_chunk_size": 100, "temperature": 0.75, "speed": 1.0, "length_penalty": 1.0,
    "repetition_penalty": 5.0, "top_p": 0.85, "top_k": 50, "enable_text_splitting": true
  })");
}

FakeEngineServer::FakeEngineServer(FakeKind kind, const std::string& host, int port)
    : kind_(kind), server_(std::make_unique<httplib::Server>()) {
  // settings_ is filled for either kind, though only the xtts routes read it.
  speakers_ = kind == FakeKind::voicevox ? default_voicevox_speakers() : default_xtts_speakers();
  settings_ = default_xtts_settings();
  // Enough workers for hanging requests plus a client's cached connections.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A very high keep-alive count lets one client connection carry many requests, so their
  // remote_port stays the same.
  server_->set_keep_alive_max_count(1000000);
  server_->set_tcp_nodelay(true);

  // Paths no route knows are recorded too (their bodies are not read).
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Paths with a route are left to route()'s handler so they are not recorded twice; Unhandled
    // lets httplib go on routing.
    if (!known_paths_.contains(req.path)) record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Routes are installed before listening because worker threads read known_paths_ without the
  // lock.
  if (kind == FakeKind::voicevox) {
    install_voicevox();
  } else {
    install_xtts();
  }

  // bind_to_any_port returns the chosen port or -1; a fixed port maps success to itself and
  // failure to -1, so the check below catches both.
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake engine: cannot listen on " + host + ":" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib ignores a stop that comes before its loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeEngineServer::~FakeEngineServer() { stop(); }

// Appends the request and copies the hook and the path's fault under the lock, then runs the hook
// outside it, so a hook that blocks does not stall other requests or set_fault. The fault returned
// is a copy, untouched by later set_fault calls.
std::optional<Fault> FakeEngineServer::record(const httplib::Request& req) {
  RecordedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  // The raw text after the first '?', not decoded.
  if (auto mark = req.target.find('?'); mark != std::string::npos) entry.query = req.target.substr(mark + 1);
  entry.body = req.body;
  entry.content_type = req.get_header_value("Content-Type");
  entry.remote_port = req.remote_port;
  entry.received = std::chrono::steady_clock::now();
  std::function<void(const RecordedRequest&)> hook;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(entry);
    hook = hook_;
    if (auto found = faults_.find(req.path); found != faults_.end()) fault = found->second;
    // Wakes wait_for_requests callers to check the count again.
    changed_.notify_all();
  }
  if (hook) hook(entry);
  return fault;
}

// Every request is recorded, then meets its path's fault before the route runs.
void FakeEngineServer::route(const std::string& method, const std::string& path, Handler normal) {
  known_paths_.insert(path);
  auto handler = [this, normal](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault = record(req);
    if (fault) {
      std::unique_lock lock(mutex_);
      // A hang waits until stop() sets stopping_ and then answers 503 below; a delay ends early at
      // stop too.
      if (fault->hang) changed_.wait(lock, [this] { return stopping_; });
      if (fault->delay.count() > 0) changed_.wait_for(lock, fault->delay, [this] { return stopping_; });
    }
    // When several fields are set, the first one in this order wins: hang, status, body, huge,
    // truncate. A fault with only a delay falls through to the normal answer.
    if (fault && fault->hang) {
      res.status = 503;
    } else if (fault && fault->status != 0) {
      res.status = fault->status;
      res.set_content("fake failure", "text/plain");
    } else if (fault && fault->body) {
      res.set_content(*fault->body, fault->body_type);
    } else if (fault && fault->huge > 0) {
      answer_huge(res, fault->huge, fault->announce);
    } else if (fault && fault->truncate) {
      // 0.5 s of one channel at 24000 Hz: 44 header bytes plus 24000 data bytes.
      auto wav = std::make_shared<std::string>(make_wav_pcm16(0.5, 24000, 1));
      res.set_content_provider(wav->size(), "audio/wav", [wav](size_t, size_t, httplib::DataSink& sink) {
        sink.write(wav->data(), wav->size() / 2);
        return false;  // closes the connection short of the announced length
      });
    } else {
      normal(req, res);
    }
  };
  // Every method but GET is registered as POST.
  if (method == "GET") {
    server_->Get(path, handler);
  } else {
    server_->Post(path, handler);
  }
}

// stopping_ is set and announced under the lock first, so hanging and delayed handlers return
// before httplib stops; joinable() skips the join once it has happened.
void FakeEngineServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeEngineServer::install_voicevox() {
  // The answer is the JSON string "0.14.0", with quotes.
  route("GET", "/version", [](const httplib::Request&, httplib::Response& res) { answer_json(res, "0.14.0"); });
  route("GET", "/speakers", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer_json(res, speakers_);
  });
  // Synthesizes nothing; the text comes back as "kana", from which /synthesis later derives the
  // length of the audio.
  route("POST", "/audio_query", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("text") || !req.has_param("speaker")) {
      return answer_error(res, 422, "text and speaker are required");
    }
    nlohmann::json query = {
        {"accent_phrases", nlohmann::json::array()},
        {"speedScale", 1.0},
        {"pitchScale", 0.0},
        {"intonationScale", 1.0},
        {"volumeScale", 1.0},
        {"prePhonemeLength", 0.1},
        {"postPhonemeLength", 0.1},
        {"outputSamplingRate", 24000},
        {"outputStereo", false},
        {"kana", req.get_param_value("text")},
    };
    answer_json(res, query);
  });
  route("POST", "/synthesis", [](const httplib::Request& req, httplib::Response& res) {
    auto query = parse(req.body);
    if (!req.has_param("speaker") || !query || !query->is_object()) {
      return answer_error(res, 422, "an audio query object and a speaker are required");
    }
    std::string kana = query->value("kana", std::string());
    // Padding plus speech; e.g. kana "あい" at speedScale 1 gives 0.1 + 0.2 + 0.1 = 0.4 s, 9600
    // frames at 24000 Hz.
    double seconds = number_or(*query, "prePhonemeLength", 0.1) +
                     fake_speech_seconds(kana, number_or(*query, "speedScale", 1.0)) +
                     number_or(*query, "postPhonemeLength", 0.1);
    auto rate = static_cast<std::uint32_t>(number_or(*query, "outputSamplingRate", 24000));
    std::uint16_t channels = query->value("outputStereo", false) ? 2 : 1;
    res.set_content(make_wav_pcm16(seconds, rate, channels), "audio/wav");
  });
}

void FakeEngineServer::install_xtts() {
  route("GET", "/speakers", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer_json(res, speakers_);
  });
  // One handler serves both GET and POST.
  auto get_settings = [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    answer_json(res, settings_);
  };
  route("GET", "/get_tts_settings", get_settings);
  route("POST", "/get_tts_settings", get_settings);
  route("POST", "/set_tts_settings", [this](const httplib::Request& req, httplib::Response& res) {
    auto settings = parse(req.body);
    if (!settings || !settings->is_object()) return answer_error(res, 422, "a settings object is required");
    std::lock_guard lock(mutex_);
    // Replaces the whole object; keys the request leaves out are dropped, not kept from before.
    settings_ = *settings;
    answer_json(res, {{"message", "Settings successfully applied"}});
  });
  route("POST", "/tts_to_audio/", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = parse(req.body);
    if (!body || !body->is_object() || !(*body)["text"].is_string()) {
      return answer_error(res, 422, "text, speaker_name and language are required");
    }
    double speed;
    {
      std::lock_guard lock(mutex_);
      // Speed comes from the stored settings, not the request; e.g. after settings with speed 2,
      // "abcd" lasts 0.2 s.
      speed = number_or(settings_, "speed", 1.0);
    }
    res.set_content(make_wav_float32(fake_speech_seconds((*body)["text"].get<std::string>(), speed), 24000),
                    "audio/wav");
  });
}

std::string FakeEngineServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeEngineServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  // One fault per path; a new one replaces the last.
  faults_[path] = std::move(fault);
}

void FakeEngineServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void FakeEngineServer::set_speakers(nlohmann::json speakers) {
  std::lock_guard lock(mutex_);
  speakers_ = std::move(speakers);
}

nlohmann::json FakeEngineServer::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void FakeEngineServer::set_settings(nlohmann::json settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

// A copy, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeEngineServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeEngineServer::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// The count covers every recorded request, paths without a route included.
bool FakeEngineServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Applies to requests recorded from now on; one already past record() keeps the hook it copied.
void FakeEngineServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace krn::fake
