/*
 * Tests XttsEngine against a fake XTTS server that records every request, takes faults per path
 * and can call back on each request. The fixture builds the engine from the fake's URL and a test
 * client, captures its logs, and writes synthesized audio into a temporary folder. Start loads the
 * speaker list. Each synthesis reads the server's settings, writes them back merged with the
 * cast's parameters, then requests the audio and writes the WAV. Gate holds audio requests inside
 * the fake so the tests can watch syntheses queue one at a time and give up on stop.
 */
#include "krn/engines/xtts_engine.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "temp_dir.hpp"
#include "fake_engines.hpp"
#include "log_capture.hpp"
#include "process_probe.hpp"

namespace krn::engines {
namespace {

using fake::FakeEngineServer;
using fake::FakeKind;
using fake::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTarget = "krn_engines::xtts_engine";

// Members initialize in declaration order: server comes before engine because engine reads
// server.url(), and logs comes before engine so everything the engine logs is captured.
class XttsEngineTest : public ::testing::Test {
 protected:
  FakeEngineServer server{FakeKind::xtts};
  test::TempDir folder;
  LogCapture logs;
  std::shared_ptr<XttsEngine> engine = make_engine(server.url());

  // Also used to point an engine at another URL, such as one with a trailing slash or one whose
  // server is gone.
  static std::shared_ptr<XttsEngine> make_engine(const std::string& url) {
    return std::make_shared<XttsEngine>(launch_at("xtts", url), test_client());
  }
  Result<void> say(const std::string& text, const core::Cast& cast, const std::string& file = "out.wav",
                   std::stop_token stop = {}) {
    return engine->synthesize(text, cast, folder.path() / file, stop);
  }
  // Method and path of every request the fake has recorded, in arrival order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(XttsEngineTest, StartLoadsSpeakerNames) {
  // Only entries with a string name count, and duplicates merge: "a" and "b" make 2 speakers,
  // while the repeated "a", the numeric name, the "voice" entry and the bare string "d" are left
  // out.
  server.set_speakers(
      nlohmann::json::parse(R"([{"name": "a"}, {"name": "b"}, {"name": "a"}, {"name": 3}, {"voice": "c"}, "d"])"));
  ASSERT_TRUE(engine->start({}));
  EXPECT_THAT(logs.messages(kTarget), ElementsAre("[xtts] XTTS 起動確認 OK (2 話者)"));
  EXPECT_TRUE(engine->has_speaker(cast_of("a")));
  // An unknown speaker is still accepted, but with a warning that it is not in the cached list.
  EXPECT_TRUE(engine->has_speaker(cast_of("unknown")));
  EXPECT_EQ(logs.lines().back(),
            (LoggedLine{log::Level::warn, kTarget, "[xtts] 話者 'unknown' がキャッシュに見つかりません"}));
}

TEST_F(XttsEngineTest, HasSpeakerWithoutListNeitherWarnsNorRefuses) {
  // With no list loaded, every speaker passes and nothing is logged.
  EXPECT_TRUE(engine->has_speaker(cast_of("anyone")));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(XttsEngineTest, StartFailures) {
  const std::string url = server.url() + "/speakers";
  struct Case {
    Fault fault;
    std::string error;
  };
  // Each fault spoils the /speakers body after a first successful start, so the error names the
  // decoding failure together with the list URL.
  const Case cases[] = {
      {Fault::with_body("{}"),
       "error decoding the response body from " + url + ": expected a JSON array, found object"},
      {Fault::with_body("[1,"), "error decoding the response body from " + url +
                                    ": parse error at line 1, column 4: syntax error while parsing value - "
                                    "unexpected end of input; expected '[', '{', or a literal"},
  };
  ASSERT_TRUE(engine->start({}));
  for (const auto& c : cases) {
    server.set_fault("/speakers", c.fault);
    auto started = engine->start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().one_line(), c.error);
  }
  // The earlier list stays: a known speaker still draws no warning.
  LogCapture fresh;
  // A new capture replaces the subscriber, so only has_speaker's own output is seen; female_01 is
  // in the list the first start loaded.
  EXPECT_TRUE(engine->has_speaker(cast_of("female_01")));
  EXPECT_TRUE(fresh.lines().empty());

  // The health check passes, then the list request fails.
  server.clear_faults();
  int lists = 0;
  Fault next = Fault::answer(500);
  // Counts /speakers requests and, on the first of each pair, arms the fault for the next one, so
  // the health check gets through and the list request meets the fault; next is captured by
  // reference, so reassigning it below changes what the next start meets.
  server.on_request([&](const fake::RecordedRequest& r) {
    if (r.path == "/speakers" && ++lists % 2 == 1) server.set_fault("/speakers", next);
  });
  auto refused = engine->start({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "xtts: /speakers returned 500 Internal Server Error");

  server.clear_faults();
  next = Fault::hanging();
  // A fresh engine with its own HttpClient settings, so the hanging list request ends in the
  // client's timeout error.
  engine = std::make_shared<XttsEngine>(launch_at("xtts", server.url()), *HttpClient::create(core::HttpConfig{5, 1}));
  auto silent = engine->start({});
  ASSERT_FALSE(silent);
  // The client's message alone, without its causes.
  EXPECT_EQ(silent.error().one_line(), "xtts: サーバーに接続できません: request to " + url + " timed out");
  server.on_request(nullptr);
  server.clear_faults();

  std::string gone_url;
  {
    // The fake is destroyed at the end of this block, leaving a URL nothing answers; with no
    // exe_path set, the start cannot launch anything.
    FakeEngineServer gone(FakeKind::xtts);
    gone_url = gone.url();
  }
  auto dead = make_engine(gone_url)->start({});
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().one_line(), "xtts: サーバーに接続できず、exe_path も未設定のため起動できません");
}

TEST_F(XttsEngineTest, SynthesisMergesSettingsAndWritesTheWav) {
  // Only keys the server already has are replaced, with the values taken as given, null and a
  // nested object included, so style and room_size are dropped; the body goes out with its keys
  // sorted.
  server.set_settings(
      nlohmann::json::parse(R"({"temperature": 0.75, "speed": 1.0, "language": "xx", "top_k": 50, "flag": true})"));
  core::JsonObject params = {{"temperature", 0.7},  {"language", "en"}, {"top_k", nullptr},     {"speed", 2},
                             {"style", "ノーマル"}, {"room_size", 3.0}, {"flag", {{"deep", 1}}}};
  ASSERT_TRUE(say("hello there", cast_of("female_01", params)));

  EXPECT_THAT(paths(), ElementsAre("POST /get_tts_settings", "POST /set_tts_settings", "POST /tts_to_audio/"));
  auto sent = server.requests("/set_tts_settings").at(0);
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body, R"({"flag":{"deep":1},"language":"en","speed":2,"temperature":0.7,"top_k":null})");
  auto tts = server.requests("/tts_to_audio/").at(0);
  // Text, speaker and language go in the JSON body, not in the query string.
  EXPECT_EQ(tts.query, "");
  EXPECT_EQ(tts.body, R"({"language":"en","speaker_name":"female_01","text":"hello there"})");
  // 11 code points at speed 2, 32-bit float at 24000 Hz.
  EXPECT_EQ(read_bytes(folder.path() / "out.wav"), fake::make_wav_float32(0.55, 24000));
}

TEST_F(XttsEngineTest, LanguageRule) {
  // The language falls back to ja when the parameter is missing, not a string, or null; a string
  // is passed through.
  const std::pair<core::JsonObject, std::string> cases[] = {
      {{}, "ja"}, {{{"language", 3}}, "ja"}, {{{"language", nullptr}}, "ja"}, {{{"language", "zh-cn"}}, "zh-cn"}};
  for (const auto& [params, language] : cases) {
    ASSERT_TRUE(say("a", cast_of("male_01", params)));
    auto body = nlohmann::json::parse(server.requests("/tts_to_audio/").back().body);
    EXPECT_EQ(body["language"], language);
  }
}

TEST_F(XttsEngineTest, SettingsThatCannotBeReadAreLeftAlone) {
  // A 404, a 500 and an unparsable body each skip the write-back, yet the audio request still goes
  // out.
  const Fault faults[] = {Fault::answer(404), Fault::answer(500), Fault::with_body("not json")};
  for (const auto& fault : faults) {
    server.set_fault("/get_tts_settings", fault);
    ASSERT_TRUE(say("a", cast_of("male_01", {{"temperature", 0.1}})));
  }
  EXPECT_TRUE(server.requests("/set_tts_settings").empty());
  EXPECT_EQ(server.requests("/tts_to_audio/").size(), 3u);
  EXPECT_EQ(server.settings(), fake::default_xtts_settings());
}

// Settings too deep to copy and send back fail their line alone; 64 levels
// are settings like any other.
TEST_F(XttsEngineTest, SettingsNestedTooDeeplyFailTheLine) {
  // 100000 opening brackets fail the line before any write-back or audio request, and no file is
  // written.
  server.set_fault("/get_tts_settings", Fault::with_body(std::string(100000, '[') + std::string(100000, ']')));
  auto deep = say("a", cast_of("male_01"), "deep.wav");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().one_line(), "the engine's answer is nested too deeply");
  EXPECT_TRUE(server.requests("/set_tts_settings").empty());
  EXPECT_TRUE(server.requests("/tts_to_audio/").empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "deep.wav"));

  // 64 levels are accepted and written back byte for byte.
  const std::string edge = std::string(64, '[') + std::string(64, ']');
  server.set_fault("/get_tts_settings", Fault::with_body(edge));
  ASSERT_TRUE(say("a", cast_of("male_01")));
  EXPECT_EQ(server.requests("/set_tts_settings").at(0).body, edge);
  server.clear_faults();
  // The engine carries on normally after the deep answer.
  EXPECT_TRUE(say("b", cast_of("male_01")));
}

TEST_F(XttsEngineTest, SettingsThatAreNoObjectGoBackUnchanged) {
  // Settings that arrive as an array get no merge and go back exactly as received.
  server.set_fault("/get_tts_settings", Fault::with_body(R"([{"temperature": 1}])"));
  ASSERT_TRUE(say("a", cast_of("male_01", {{"temperature", 0.1}})));  // the refused write-back is ignored
  EXPECT_EQ(server.requests("/set_tts_settings").at(0).body, R"([{"temperature":1}])");
}

TEST_F(XttsEngineTest, RejectedWriteBackIsIgnored) {
  // A 500 on the write-back does not stop the synthesis.
  server.set_fault("/set_tts_settings", Fault::answer(500));
  ASSERT_TRUE(say("a", cast_of("male_01")));
  server.set_fault("/set_tts_settings", Fault::hanging());
  // The hanging write-back needs an engine with its own client settings so that the request ends
  // in a timeout, which is ignored as well.
  engine = std::make_shared<XttsEngine>(launch_at("xtts", server.url()), *HttpClient::create(core::HttpConfig{5, 1}));
  ASSERT_TRUE(say("a", cast_of("male_01")));
}

TEST_F(XttsEngineTest, SynthesisFailures) {
  server.set_fault("/tts_to_audio/", Fault::answer(500));
  auto failed = say("a", cast_of("male_01"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "xtts: tts_to_audio 失敗: 500 Internal Server Error");

  // A body cut short gives the client's read error, and no WAV is left behind.
  server.set_fault("/tts_to_audio/", Fault::truncated());
  auto truncated = say("a", cast_of("male_01"));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "error reading the response body from " + server.url() + "/tts_to_audio/");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "out.wav"));
  // Both failed syntheses reached the audio endpoint.
  EXPECT_EQ(server.requests("/tts_to_audio/").size(), 2u);

  // The lock is given back on failure: the next line goes through.
  server.clear_faults();
  // The nested sub/dir folders do not exist yet, so this success also shows they are created.
  EXPECT_TRUE(say("a", cast_of("male_01"), "sub/dir/ok.wav"));
}

TEST_F(XttsEngineTest, UrlIsJoinedAsText) {
  // The trailing slash is kept, so the health request goes to "//speakers" and fails against the
  // fake.
  auto slashed = make_engine(server.url() + "/");
  EXPECT_FALSE(slashed->check_health({}));
  EXPECT_EQ(server.requests().back().path, "//speakers");
}

// Holds every /tts_to_audio/ answer until the test lets it go.
class Gate {
 public:
  // Runs on the fake's request thread: counts each audio request, wakes wait_arrived, then blocks
  // for up to 20 seconds until open() is called; other paths pass straight through.
  void pass_through(const fake::RecordedRequest& r) {
    if (r.path != "/tts_to_audio/") return;
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  // True once n audio requests have arrived, false after 20 seconds without.
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= n; });
  }
  // Opening is one-way: every held and later audio request passes.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST_F(XttsEngineTest, SynthesesRunOneAtATimeInRequestOrder) {
  Gate gate;
  std::vector<bool> earlier_file_written;
  // At each settings read, records whether the previous synthesis's file, named by its number,
  // already exists; the first read has no predecessor and counts as written.
  server.on_request([&](const fake::RecordedRequest& r) {
    if (r.path == "/get_tts_settings") {
      auto settings = server.requests("/get_tts_settings").size();
      earlier_file_written.push_back(settings == 1 ||
                                     std::filesystem::exists(folder.path() / std::to_string(settings - 1)));
    }
    gate.pass_through(r);
  });
  std::vector<std::thread> lines;
  lines.emplace_back([&] { EXPECT_TRUE(say("一", cast_of("male_01"), "1")); });
  // The first line holds the lock while its audio request waits in the gate.
  ASSERT_TRUE(gate.wait_arrived(1));
  // Queue the others one by one so their order is known.
  for (int i = 2; i <= 3; ++i) {
    lines.emplace_back([&, i] { EXPECT_TRUE(say(std::string(i, 'x'), cast_of("male_01"), std::to_string(i))); });
    // queued_syntheses counts the running line too, so it reaches i once line i is waiting.
    ASSERT_TRUE(test::eventually([&] { return engine->queued_syntheses() == static_cast<std::uint64_t>(i); }));
  }
  // Nothing of the waiting lines reached the server while the first holds the lock.
  EXPECT_EQ(server.requests().size(), 3u);
  gate.open();
  for (auto& t : lines) t.join();

  std::vector<std::string> texts;
  for (const auto& r : server.requests("/tts_to_audio/")) texts.push_back(nlohmann::json::parse(r.body)["text"]);
  EXPECT_THAT(texts, ElementsAre("一", "xx", "xxx"));
  EXPECT_THAT(paths(), ElementsAre("POST /get_tts_settings", "POST /set_tts_settings", "POST /tts_to_audio/",
                                   "POST /get_tts_settings", "POST /set_tts_settings", "POST /tts_to_audio/",
                                   "POST /get_tts_settings", "POST /set_tts_settings", "POST /tts_to_audio/"));
  // Each synthesis began only after the one before it had written its file.
  EXPECT_THAT(earlier_file_written, ElementsAre(true, true, true));
}

TEST_F(XttsEngineTest, WaitingLineGivesUpOnStop) {
  Gate gate;
  server.on_request([&](const fake::RecordedRequest& r) { gate.pass_through(r); });
  std::thread first([&] { EXPECT_TRUE(say("a", cast_of("male_01"), "1")); });
  ASSERT_TRUE(gate.wait_arrived(1));
  std::stop_source stop;
  Result<void> waiting;
  std::thread second([&] { waiting = say("b", cast_of("male_01"), "2", stop.get_token()); });
  // 2 means the running first line plus the waiting second one.
  ASSERT_TRUE(test::eventually([&] { return engine->queued_syntheses() == 2; }));
  stop.request_stop();
  second.join();
  ASSERT_FALSE(waiting);
  // The waiting line fails with the interruption error without sending anything.
  EXPECT_EQ(waiting.error().one_line(), "xtts: ユーザーにより中断されました");
  gate.open();
  first.join();
  // The abandoned turn is skipped.
  EXPECT_TRUE(say("c", cast_of("male_01"), "3"));
  // Two audio requests, from the first and third lines; the stopped line sent none.
  EXPECT_EQ(server.requests("/tts_to_audio/").size(), 2u);
}

}  // namespace
}  // namespace krn::engines
