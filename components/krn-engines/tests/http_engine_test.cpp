/*
 * Exercises HttpEngine against a fake VOICEVOX-style HTTP server, writing its output into a
 * temporary folder and capturing its log lines. Most tests call start() first, so the speaker list
 * is cached before synthesize() resolves a cast to a style id. They then inject faults on single
 * server paths and check three things: the exact error text, the requests the fake recorded, and
 * which files are left in the folder. The fixture builds a fresh server, folder, log capture and
 * engine for every test, and a test can replace the engine to change its time-out or launch
 * settings.
 */
#include "krn/engines/http_engine.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine_fixture.hpp"
#include "temp_dir.hpp"
#include "krn/platform/atomic_file.hpp"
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
using ::testing::StartsWith;

// Log target of the engine's messages; warnings() and logs.messages() filter on it, so lines from
// other components never reach the expectations.
constexpr const char* kTarget = "krn_engines::http_engine";

class HttpEngineTest : public ::testing::Test {
 protected:
  // Declared first, destroyed last: the client's cached connections close first.
  FakeEngineServer server{FakeKind::voicevox};
  // Several tests assert this folder ends up empty, so every output path passed to say() must stay
  // inside it.
  test::TempDir folder;
  LogCapture logs;
  // Member initializers run in declaration order, so server.url() is already valid here; tests
  // that need another time-out or launch overwrite this pointer.
  std::shared_ptr<HttpEngine> engine = make_engine(server.url());

  // The launch built by launch_at carries no exe_path, so start() cannot spawn anything and fails
  // when nothing answers at url; timeout_s is the client's per-request time-out.
  static std::shared_ptr<HttpEngine> make_engine(const std::string& url, std::uint64_t timeout_s = 30) {
    return std::make_shared<HttpEngine>(launch_at("voicevox", url), test_client(timeout_s));
  }
  // A failed ASSERT inside this helper only returns from the helper, and the calling test goes on.
  void start() {
    auto started = engine->start({});
    ASSERT_TRUE(started) << started.error().one_line();
  }
  // Runs with an empty stop token, so nothing can cancel it.
  Result<void> say(const std::string& text, const core::Cast& cast, const std::string& file = "out.wav") {
    return engine->synthesize(text, cast, folder.path() / file, {});
  }
  // Keeps fixture-wide warnings in logging order, so back() is the latest warning.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.level == log::Level::warn && line.target == kTarget) out.push_back(line.message);
    }
    return out;
  }
};

// /version at 200 is healthy; at 500 it is not; an unparsable URL is not healthy either; none of
// these cases logs under kTarget.
TEST_F(HttpEngineTest, HealthCheckFollowsVersionStatus) {
  EXPECT_TRUE(engine->check_health({}));
  server.set_fault("/version", Fault::answer(500));
  EXPECT_FALSE(engine->check_health({}));
  EXPECT_FALSE(make_engine("not a url")->check_health({}));
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

TEST_F(HttpEngineTest, StartLoadsTheSpeakers) {
  start();
  EXPECT_THAT(logs.messages(kTarget),
              ElementsAre("[voicevox] 接続確認 OK", "[voicevox] スピーカーキャッシュを更新しました (3 話者)"));
  EXPECT_TRUE(engine->has_speaker(cast_of("話者A")));
  // Names match exactly: the lowercase letter makes this a miss, and a miss logs an error.
  EXPECT_FALSE(engine->has_speaker(cast_of("話者a")));
  EXPECT_EQ(logs.lines().back(), (LoggedLine{log::Level::error, kTarget, "[voicevox] 話者 '話者a' が見つかりません"}));
}

TEST_F(HttpEngineTest, SynthesisSendsQueryAndWritesTheWav) {
  start();
  ASSERT_TRUE(say("こんにちは 世界", cast_of("話者B", {{"style", "ささやき"}})));
  auto queries = server.requests("/audio_query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "POST");
  // Text is percent-encoded with the space sent as '+', and style ささやき of 話者B resolves to id 22;
  // audio_query carries both in the query string and sends no body.
  EXPECT_EQ(queries[0].query, "text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF+%E4%B8%96%E7%95%8C&speaker=22");
  EXPECT_EQ(queries[0].body, "");
  auto synthesis = server.requests("/synthesis");
  ASSERT_EQ(synthesis.size(), 1u);
  EXPECT_EQ(synthesis[0].query, "speaker=22");
  // The audio query answer goes back as a JSON body, with only the speaker id left in the query
  // string.
  EXPECT_EQ(synthesis[0].content_type, "application/json");

  // 0.1 + 8 code points * 0.1 + 0.1 seconds of 16-bit mono at 24000 Hz.
  std::string wav = read_bytes(folder.path() / "out.wav");
  EXPECT_EQ(wav, fake::make_wav_pcm16(0.1 + 0.8 + 0.1, 24000, 1));
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
}

// Only numeric params whose key already exists in the audio query, spelled with the same case, are
// merged. style only picks the voice, and every other param is dropped.
TEST_F(HttpEngineTest, NumericParamsMergeAsFloatsIntoExistingMembers) {
  start();
  core::JsonObject params = {{"style", "ノーマル"}, {"speedScale", 1.2},    {"volumeScale", 2},    {"SpeedScale", 9.0},
                             {"room_size", 3.0},    {"pitchScale", "high"}, {"outputStereo", true}};
  ASSERT_TRUE(say("あ", cast_of("話者A", params)));
  auto body = nlohmann::json::parse(server.requests("/synthesis").at(0).body);
  EXPECT_EQ(body["speedScale"], 1.2);
  EXPECT_TRUE(body["volumeScale"].is_number_float());
  EXPECT_FALSE(body.contains("SpeedScale"));
  EXPECT_FALSE(body.contains("room_size"));
  EXPECT_FALSE(body.contains("style"));
  // The string "high" is no number, so the fake's own pitchScale of 0.0 stays.
  EXPECT_EQ(body["pitchScale"], 0.0);
  // A boolean is not merged either, so outputStereo keeps the fake's false.
  EXPECT_EQ(body["outputStereo"], false);
  // Compact, keys sorted, merged integers written as floats.
  std::string text = server.requests("/synthesis").at(0).body;
  EXPECT_THAT(text, StartsWith(R"({"accent_phrases":[],"intonationScale":1.0,"kana":"あ",)"));
  EXPECT_THAT(text, HasSubstr(R"("volumeScale":2.0)"));
  // A member that nothing was merged into keeps its integer form.
  EXPECT_THAT(text, HasSubstr(R"("outputSamplingRate":24000,)"));
}

// No style means ノーマル, and a non-string style counts as no style. An unknown name, the empty
// string included, falls back to the speaker's first listed style and logs a warning naming both
// styles; 話者C has no ノーマル, so even the default warns.
TEST_F(HttpEngineTest, StyleResolution) {
  start();
  struct Case {
    std::string speaker;
    core::JsonObject params;
    std::string speaker_param;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"話者A", {}, "speaker=2", {}},
      {"話者A", {{"style", "ノーマル"}}, "speaker=2", {}},
      {"話者A", {{"style", "あまあま"}}, "speaker=0", {}},
      {"話者A", {{"style", 5}}, "speaker=2", {}},
      {"話者C", {}, "speaker=8", {"[voicevox] スタイル 'ノーマル' 不明のため 'ふつう' を使用します"}},
      {"話者C", {{"style", ""}}, "speaker=8", {"[voicevox] スタイル '' 不明のため 'ふつう' を使用します"}},
      {"話者B",
       {{"style", "ノーマル2"}},
       "speaker=3",
       {"[voicevox] スタイル 'ノーマル2' 不明のため 'ノーマル' を使用します"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, so its warnings are compared without those of earlier cases.
    LogCapture fresh;
    // The new request lands at index before, so each case checks its own /synthesis call.
    std::size_t before = server.requests("/synthesis").size();
    ASSERT_TRUE(say("a", cast_of(c.speaker, c.params)));
    EXPECT_EQ(server.requests("/synthesis").at(before).query, c.speaker_param) << c.speaker;
    std::vector<std::string> warned;
    for (const auto& line : fresh.lines()) {
      if (line.level == log::Level::warn) warned.push_back(line.message);
    }
    EXPECT_EQ(warned, c.warnings) << c.speaker;
  }
}

TEST_F(HttpEngineTest, SpeakerListEdgeCases) {
  // Duplicated speakers, ids of the wrong type, missing names or styles, and non-object entries.
  server.set_speakers(nlohmann::json::parse(R"([
    {"name": "重複", "styles": [{"name": "ノーマル", "id": 1}]},
    {"name": "重複", "styles": [{"name": "ノーマル", "id": 7}]},
    {"name": "型", "styles": [{"name": "浮動", "id": 3.0}, {"name": "負", "id": -1}, {"name": 5, "id": 4},
                             {"name": "大", "id": 4294967301}, {"name": "文字", "id": "9"}, "junk"]},
    {"name": "二重", "styles": [{"name": "甲", "id": 20}, {"name": "乙", "id": 21}, {"name": "甲", "id": 22}]},
    {"name": "空", "styles": []},
    {"name": "無"},
    {"styles": [{"name": "ノーマル", "id": 11}]},
    42
  ])"));
  start();
  // Six names survive: 重複 once, 型, 二重, 空, 無, and the empty name shared by the nameless element and
  // 42.
  EXPECT_THAT(logs.messages(kTarget).back(), "[voicevox] スピーカーキャッシュを更新しました (6 話者)");
  // A repeated style name keeps its first place and takes the later id.
  ASSERT_TRUE(say("a", cast_of("二重", {{"style", "甲"}})));
  // 甲 appears with ids 20 and 22; the later id 22 wins.
  EXPECT_EQ(server.requests("/synthesis").back().query, "speaker=22");
  ASSERT_TRUE(say("a", cast_of("二重", {{"style", "丙"}})));
  EXPECT_EQ(warnings().back(), "[voicevox] スタイル '丙' 不明のため '甲' を使用します");
  EXPECT_EQ(server.requests("/synthesis").back().query, "speaker=22");

  ASSERT_TRUE(say("a", cast_of("重複")));
  // The second 重複 entry replaces the first, so id 7 is used, not 1.
  EXPECT_EQ(server.requests("/synthesis").back().query, "speaker=7");
  // Only the big id survives among the odd styles, with its low 32 bits.
  ASSERT_TRUE(say("a", cast_of("型", {{"style", "大"}})));
  // 4294967301 is 4294967296 + 5, so the low 32 bits give 5.
  EXPECT_EQ(server.requests("/synthesis").back().query, "speaker=5");
  ASSERT_TRUE(say("a", cast_of("型", {{"style", "浮動"}})));
  // The id 3.0 was dropped as not an integer, so 浮動 is unknown and falls back to 大, the only style
  // left.
  EXPECT_EQ(warnings().back(), "[voicevox] スタイル '浮動' 不明のため '大' を使用します");

  // 空 has an empty style list and 無 has none at all; both still count as speakers, but resolving
  // either fails.
  for (const char* speaker : {"空", "無"}) {
    auto result = say("a", cast_of(speaker));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(),
              std::string("voicevox: 話者 '") + speaker + "' のスタイル解決失敗（スタイルがありません）");
  }
  // Elements without a string name, or no object at all, land under the empty name.
  EXPECT_FALSE(say("a", cast_of("")).has_value());
  EXPECT_TRUE(engine->has_speaker(cast_of("")));
}

TEST_F(HttpEngineTest, SynthesisFailuresBeforeAnyRequest) {
  // Before any start the cache is empty, and the error says the speaker list was never fetched.
  auto never_started = say("a", cast_of("話者A"));
  ASSERT_FALSE(never_started);
  EXPECT_EQ(never_started.error().one_line(),
            "voicevox: 話者一覧を取得できていません（エンジンが起動していない可能性があります）。話者 '話者A' "
            "を解決できません");
  EXPECT_FALSE(engine->has_speaker(cast_of("話者A")));

  start();
  auto unknown = say("a", cast_of("誰か"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().one_line(), "voicevox: 話者 '誰か' がエンジンに見つかりません");
  // Speaker resolution fails before any HTTP request is made.
  EXPECT_TRUE(server.requests("/audio_query").empty());

  // A server that lists nobody leaves the cache empty without a start error.
  server.set_speakers(nlohmann::json::array());
  // start() succeeds on an empty list, yet synthesis reports the same not-fetched error as before
  // any start.
  start();
  auto empty = say("a", cast_of("話者A"));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("話者一覧を取得できていません"));
}

TEST_F(HttpEngineTest, StartFailuresKeepTheCacheAndAreQuoted) {
  start();
  struct Case {
    Fault fault;
    std::string error;
  };
  // Decoding errors quote the full URL, with the parser's message after it.
  const std::string url = server.url() + "/speakers";
  const Case cases[] = {
      {Fault::answer(500), "voicevox: /speakers returned 500 Internal Server Error"},
      {Fault::answer(599), "voicevox: /speakers returned 599 <unknown status code>"},
      {Fault::with_body(R"({"name": "x"})"),
       "error decoding the response body from " + url + ": expected a JSON array, found object"},
      {Fault::with_body("[{"), "error decoding the response body from " + url +
                                   ": parse error at line 1, column 3: syntax error while parsing object key - "
                                   "unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    server.set_fault("/speakers", c.fault);
    auto started = engine->start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().one_line(), c.error);
    // The old list still serves.
    EXPECT_TRUE(say("a", cast_of("話者A")));
  }
}

TEST_F(HttpEngineTest, FailedStartIsQuotedBySynthesis) {
  std::string url;
  {
    // The fake is destroyed at the end of this block, so its URL is left with no server behind it.
    FakeEngineServer gone(FakeKind::voicevox);
    url = gone.url();
  }
  auto dead = make_engine(url);
  auto started = dead->start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "voicevox: サーバーに接続できず、exe_path も未設定のため起動できません");
  auto result = dead->synthesize("a", cast_of("話者A"), folder.path() / "x.wav", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(),
            "voicevox: エンジンの起動に失敗したため話者 '話者A' を解決できません: voicevox: "
            "サーバーに接続できず、exe_path も未設定のため起動できません");
  // The failed synthesis writes no file.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x.wav"));
}

TEST_F(HttpEngineTest, RequestFailuresOfSynthesis) {
  start();
  struct Case {
    std::string path;
    Fault fault;
    std::string error;
  };
  // Decoding and reading errors quote the URL with its full query string.
  const std::string query_url = server.url() + "/audio_query?text=a&speaker=2";
  const std::string synthesis_url = server.url() + "/synthesis?speaker=2";
  const Case cases[] = {
      {"/audio_query", Fault::answer(500), "voicevox: audio_query 失敗: 500 Internal Server Error"},
      {"/audio_query", Fault::with_body("nope"),
       "error decoding the response body from " + query_url +
           ": parse error at line 1, column 2: syntax error while "
           "parsing value - invalid literal; last read: 'no'"},
      {"/synthesis", Fault::answer(404), "voicevox: synthesis 失敗: 404 Not Found"},
      {"/synthesis", Fault::answer(503), "voicevox: synthesis 失敗: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // Faults are cleared first, so each case breaks only one path.
    server.clear_faults();
    server.set_fault(c.path, c.fault);
    auto result = say("a", cast_of("話者A"), "failed.wav");
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().one_line(), c.error);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "failed.wav"));
  }

  server.clear_faults();
  server.set_fault("/synthesis", Fault::truncated());
  auto truncated = say("a", cast_of("話者A"), "failed.wav");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "error reading the response body from " + synthesis_url);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "failed.wav"));
  // Nothing is retried.
  EXPECT_EQ(server.requests("/synthesis").size(), 3u);
}

TEST_F(HttpEngineTest, HangingServerCostsOneRequestTimeOut) {
  // A client with a 1-second request time-out, so the hanging request fails fast.
  engine = make_engine(server.url(), 1);
  start();
  server.set_fault("/audio_query", Fault::hanging());
  auto result = say("a", cast_of("話者A"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "request to " + server.url() + "/audio_query?text=a&speaker=2 timed out");
  // One request: the time-out is not retried.
  EXPECT_EQ(server.requests("/audio_query").size(), 1u);
}

// A server that takes connections and never answers: each health check is
// cut off at the start-up deadline, not at the long request time-out.
TEST_F(HttpEngineTest, SilentServerCannotStretchTheStartUpTimeOut) {
  server.set_fault("/version", Fault::hanging());
  EngineLaunch launch = launch_at("voicevox", server.url());
  // A process that runs but never serves, so the readiness wait runs until its deadline.
  launch.exe_path = "sleep";
  launch.args = {"30"};
  launch.startup_timeout = std::chrono::seconds(3);
  engine = std::make_shared<HttpEngine>(launch, test_client(30));
  auto begin = std::chrono::steady_clock::now();
  auto started = engine->start({});
  auto took = std::chrono::steady_clock::now() - begin;
  // Called before the assertions so it still runs if one of them ends the test.
  engine->release();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().one_line(), "voicevox: 起動待機が 3 秒でタイムアウトしました");
  // The look before the launch and the readiness wait get three seconds each.
  EXPECT_GE(took, std::chrono::seconds(6));
  // The upper bound shows the 30-second request time-out never applied.
  EXPECT_LT(took, std::chrono::seconds(12));
  // At least one /version check before the launch and one during the readiness wait.
  EXPECT_GE(server.requests("/version").size(), 2u);
}

TEST_F(HttpEngineTest, StopTokenAbortsASynthesis) {
  start();
  // /synthesis is held for 60 seconds, far longer than the 5-second limit below.
  server.set_fault("/synthesis", Fault::delayed(std::chrono::seconds(60)));
  std::stop_source stop;
  Result<void> result;
  std::thread line(
      [&] { result = engine->synthesize("a", cast_of("話者A"), folder.path() / "a.wav", stop.get_token()); });
  // Waits until the request is in flight, so the stop cuts a live request rather than one not yet
  // sent.
  ASSERT_TRUE(test::eventually([&] { return !server.requests("/synthesis").empty(); }));
  auto begin = std::chrono::steady_clock::now();
  stop.request_stop();
  line.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "request to " + server.url() + "/synthesis?speaker=2 was cancelled");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "a.wav"));
}

// A start cancelled through its stop token counts as a failed start, which later syntheses quote.
TEST_F(HttpEngineTest, StopTokenAbortsAStart) {
  server.set_fault("/speakers", Fault::hanging());
  std::stop_source stop;
  Result<void> result;
  std::thread starter([&] { result = engine->start(stop.get_token()); });
  ASSERT_TRUE(test::eventually([&] { return !server.requests("/speakers").empty(); }));
  stop.request_stop();
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "request to " + server.url() + "/speakers was cancelled");
  auto later = say("a", cast_of("話者A"));
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error().message(), HasSubstr("エンジンの起動に失敗したため"));
}

TEST_F(HttpEngineTest, QueryAnswersThatAreNoObjectsGoOnUnchanged) {
  start();
  // Neither a JSON array nor a number is an object, so no param can be merged into it.
  for (const char* answer : {"[1,2,{\"b\":1,\"a\":2}]", "42"}) {
    server.set_fault("/audio_query", Fault::with_body(answer));
    auto result = say("a", cast_of("話者A", {{"speedScale", 1.5}}));
    ASSERT_FALSE(result);  // the fake refuses what is not an audio query
    EXPECT_EQ(result.error().one_line(), "voicevox: synthesis 失敗: 422 Unprocessable Entity");
    // The body equals the answer re-serialized compactly; nlohmann's default object keeps its keys
    // sorted, so "a" comes before "b".
    EXPECT_EQ(server.requests("/synthesis").back().body, nlohmann::json::parse(answer).dump());
  }
}

// 100,000 nested arrays would overflow the stack when copied and written
// back: that line fails, the engine goes on. 64 levels still pass.
TEST_F(HttpEngineTest, QueryAnswerNestedTooDeeplyFailsItsLineAlone) {
  start();
  server.set_fault("/audio_query", Fault::with_body(std::string(100000, '[') + std::string(100000, ']')));
  auto deep = say("a", cast_of("話者A"), "deep.wav");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().one_line(), "the engine's answer is nested too deeply");
  // The failure comes before /synthesis is called.
  EXPECT_TRUE(server.requests("/synthesis").empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "deep.wav"));

  // 64 levels are forwarded byte for byte; only the fake refuses them.
  const std::string edge = std::string(64, '[') + std::string(64, ']');
  server.set_fault("/audio_query", Fault::with_body(edge));
  EXPECT_EQ(say("a", cast_of("話者A")).error().one_line(), "voicevox: synthesis 失敗: 422 Unprocessable Entity");
  EXPECT_EQ(server.requests("/synthesis").back().body, edge);
  server.clear_faults();
  // A later line succeeds once the faults are gone.
  EXPECT_TRUE(say("b", cast_of("話者A"), "next.wav"));
}

// Answers far beyond any spoken line are refused while they arrive, as that
// line's error, and leave no file; the engine goes on. (A streamed audio
// answer is the end-to-end tests' case.)
TEST_F(HttpEngineTest, OversizedAnswersFailTheirLine) {
  start();
  // 1 << 20 = 1048576 bytes.
  constexpr std::uint64_t mib = 1 << 20;
  const std::string query_url = server.url() + "/audio_query?text=a&speaker=2";
  const std::string synthesis_url = server.url() + "/synthesis?speaker=2";
  // Builds the expected refusal text for an answer from url that exceeds bound MiB.
  auto refused = [](const std::string& url, int bound) {
    return fmt::format("{} からの応答が {} MiB を超えたため受信を中止しました", url, bound);
  };
  struct Case {
    std::string path;
    Fault fault;
    std::string error;
  };
  // 16 MiB − 2 spaces plus " []" is 16 MiB + 1 bytes, one over the bound; plus "[]" it is exactly
  // 16 MiB and is accepted.
  const std::string padded_query(16 * mib - 2, ' ');
  const Case cases[] = {
      {"/synthesis", Fault::huge_answer(1536 * mib, /*announce=*/true), refused(synthesis_url, 256)},
      {"/audio_query", Fault::huge_answer(20 * mib, /*announce=*/false), refused(query_url, 16)},
      {"/audio_query", Fault::with_body(padded_query + " []"), refused(query_url, 16)},
      // Exactly at the bound: taken, and the fake then refuses what is no query.
      {"/audio_query", Fault::with_body(padded_query + "[]"), "voicevox: synthesis 失敗: 422 Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    server.clear_faults();
    server.set_fault(c.path, c.fault);
    auto result = say("a", cast_of("話者A"), "big.wav");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.error);
    // Not even a partial or temporary file is left.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  }

  server.clear_faults();
  server.set_fault("/speakers", Fault::huge_answer(20 * mib, /*announce=*/true));
  auto restarted = engine->start({});
  ASSERT_FALSE(restarted);
  // An oversized speaker list fails start(), and the old cache still serves the next line.
  EXPECT_EQ(restarted.error().one_line(), refused(server.url() + "/speakers", 16));
  server.clear_faults();
  EXPECT_TRUE(say("a", cast_of("話者A"), "next.wav"));
}

// Only whole answers reach the final name: a failed write leaves no file.
TEST_F(HttpEngineTest, FailedWriteLeavesNoRawFile) {
  start();
  // Every write fails with ENOSPC until the hook is cleared, which happens before any assertion
  // can end the test.
  platform::set_write_fault_for_tests([](std::size_t) { return ENOSPC; });
  auto full = say("a", cast_of("話者A"), "raw.wav");
  platform::set_write_fault_for_tests(nullptr);
  ASSERT_FALSE(full);
  // The error is the operating-system text alone.
  EXPECT_EQ(full.error().one_line(), os_error_text(ENOSPC));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(HttpEngineTest, UrlIsJoinedAsText) {
  auto slashed = make_engine(server.url() + "/");
  EXPECT_FALSE(slashed->check_health({}));
  // A trailing slash in the base URL is kept, so the path becomes //version, and the health check
  // fails.
  EXPECT_EQ(server.requests().back().path, "//version");
}

TEST_F(HttpEngineTest, OutputFileHandling) {
  start();
  // Missing parent folders are created.
  ASSERT_TRUE(say("a", cast_of("話者A"), "deep/er/out.wav"));
  EXPECT_EQ(read_bytes(folder.path() / "deep/er/out.wav").substr(0, 4), "RIFF");

  {
    std::ofstream old(folder.path() / "old.wav");
    old << std::string(100000, 'x');
  }
  ASSERT_TRUE(say("a", cast_of("話者A"), "old.wav"));
  // The old 100000-byte file is replaced whole; one code point gives 0.1 + 0.1 + 0.1 = 0.3 seconds
  // of audio.
  EXPECT_EQ(read_bytes(folder.path() / "old.wav"), fake::make_wav_pcm16(0.3, 24000, 1));

  // A file where a folder should be: the bare operating-system error.
  std::ofstream(folder.path() / "file") << "x";
  auto blocked = say("a", cast_of("話者A"), "file/out.wav");
  ASSERT_FALSE(blocked);
  // On Linux, 17 is EEXIST and 20 is ENOTDIR; either can come first, depending on which call meets
  // the file.
  EXPECT_THAT(blocked.error().one_line(), testing::MatchesRegex(".* \\(os error (17|20)\\)"));
  auto folder_as_file = say("a", cast_of("話者A"), "deep");
  ASSERT_FALSE(folder_as_file);
  // On Linux, 21 is EISDIR.
  EXPECT_EQ(folder_as_file.error().one_line(), "Is a directory (os error 21)");
}

TEST_F(HttpEngineTest, SynthesesRunAtTheSameTime) {
  start();
  // Each synthesis answer waits until both have arrived: serial calls would time out here.
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  // Cleared if either request waits 10 seconds without the other arriving.
  bool overlapped = true;
  server.on_request([&](const fake::RecordedRequest& r) {
    if (r.path != "/synthesis") return;
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= 2; })) overlapped = false;
  });
  std::thread first([&] { EXPECT_TRUE(say("いち", cast_of("話者A"), "1.wav")); });
  std::thread second([&] { EXPECT_TRUE(say("に", cast_of("話者B"), "2.wav")); });
  first.join();
  second.join();
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "1.wav"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "2.wav"));
  EXPECT_TRUE(overlapped);
}

TEST_F(HttpEngineTest, SecondReleaseDoesNothing) {
  // Releasing an engine that never started logs nothing.
  engine->release();
  EXPECT_TRUE(logs.lines().empty());
  start();
  engine->release();
  auto after_first = logs.lines().size();
  // A second release adds no log lines.
  engine->release();
  EXPECT_EQ(logs.lines().size(), after_first);
  // The cache outlives the release.
  EXPECT_TRUE(engine->has_speaker(cast_of("話者A")));
}

}  // namespace
}  // namespace krn::engines
