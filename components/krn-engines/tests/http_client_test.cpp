/*
 * Tests HttpClient against fake engine servers. It covers form encoding, status phrases, GET and
 * POST bodies, connection reuse, and the error messages for refused, invalid, timed-out, cancelled
 * and truncated requests. It also covers memory limits on huge answers and which hosts bypass a
 * proxy set in the environment. A fault set on a fake path makes the server answer with a given
 * status or body, hang, cut its body short, or send a huge answer. server.requests() reports what
 * arrived, including the client's source port. Transport failures come back as errors, while HTTP
 * statuses come back as answers.
 */
#include "krn/engines/http_client.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engines.hpp"
#include "forked_child.hpp"
#include "proxy_environment.hpp"

namespace krn::engines {
namespace {

using fake::FakeEngineServer;
using fake::FakeKind;
using fake::Fault;
using test::proxy_environment;
using test::ScopedEnvironment;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Time-outs are in seconds: by default 10 to connect and 180 for a whole request.
std::shared_ptr<HttpClient> make_client(std::uint64_t connect_s = 10, std::uint64_t request_s = 180) {
  auto client = HttpClient::create(core::HttpConfig{connect_s, request_s});
  EXPECT_TRUE(client) << client.error().one_line();
  return *client;
}

TEST(FormEncode, EncodesLikeABrowserForm) {
  // Each UTF-8 byte of the text is percent-encoded in upper-case hex, spaces become '+', and pairs
  // are joined with '&' in the order given.
  EXPECT_EQ(form_encode({{"text", "こんにちは 世界"}, {"speaker", "2"}}),
            "text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF+%E4%B8%96%E7%95%8C&speaker=2");
  // Letters, digits and * - . _ stay as written, while '+', '&', '=', '~', '!', the quote and
  // parentheses are escaped.
  EXPECT_EQ(form_encode({{"a b", "x+y&z=~!*'()-._"}}), "a+b=x%2By%26z%3D%7E%21*%27%28%29-._");
  EXPECT_EQ(form_encode({{"empty", ""}}), "empty=");
  EXPECT_EQ(form_encode({}), "");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  // Codes without a standard phrase say unknown, even inside a known class, as 299 shows.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

class HttpClientTest : public ::testing::Test {
 protected:
  FakeEngineServer server{FakeKind::voicevox};
};

TEST_F(HttpClientTest, GetAndPostReachTheServer) {
  auto client = make_client();
  auto version = client->get(server.url() + "/version");
  ASSERT_TRUE(version) << version.error().one_line();
  EXPECT_EQ(version->status, 200);
  // The body is the raw JSON text with its quotes, not a decoded string.
  EXPECT_EQ(*version->body, "\"0.14.0\"");

  auto query = client->post(server.url() + "/audio_query", {{"text", "a b"}, {"speaker", "2"}}, std::nullopt);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
  auto synthesis = client->post(server.url() + "/synthesis", {{"speaker", "2"}},
                                nlohmann::json{{"b", 1}, {"a", {{"d", 2.0}, {"c", nullptr}}}});
  ASSERT_TRUE(synthesis);
  EXPECT_EQ(synthesis->status, 200);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].query, "text=a+b&speaker=2");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].content_type, "");  // an empty POST claims no form
  // Object keys come out sorted, as in nlohmann::json's default object, and 2.0 keeps its decimal
  // point.
  EXPECT_EQ(seen[2].body, R"({"a":{"c":null,"d":2.0},"b":1})");
  EXPECT_EQ(seen[2].content_type, "application/json");
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequests) {
  auto client = make_client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->get(server.url() + "/version"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  // One source port for all five requests means a single connection was reused.
  for (const auto& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
}

TEST_F(HttpClientTest, ConcurrentTransfersShareTheirConnections) {
  auto client = make_client();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(client->get(server.url() + "/version"));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> connections;
  for (const auto& r : server.requests()) connections.insert(r.remote_port);
  EXPECT_EQ(server.requests().size(), 100u);
  EXPECT_LE(connections.size(), 4u);  // at most one per transfer running at once
}

TEST_F(HttpClientTest, StatusesAreAnswersNotFailures) {
  auto client = make_client();
  server.set_fault("/version", Fault::answer(503));
  auto response = client->get(server.url() + "/version");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  // A 503 is a completed transfer whose success() is false; the caller decides what a status
  // means.
  EXPECT_FALSE(response->success());
  auto missing = client->get(server.url() + "/nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, JsonDecodingErrors) {
  auto client = make_client();
  server.set_fault("/speakers", Fault::with_body("{not json"));
  auto response = client->get(server.url() + "/speakers");
  ASSERT_TRUE(response);
  auto value = json_body(*response);
  ASSERT_FALSE(value);
  // message() holds the short text, and one_line() adds the parser's detail after it.
  EXPECT_EQ(value.error().message(), "error decoding the response body from " + server.url() + "/speakers");
  EXPECT_THAT(value.error().one_line(), HasSubstr(": parse error at line 1, column 3: "));

  server.set_fault("/speakers", Fault::with_body(R"({"a":1})"));
  auto object = client->get(server.url() + "/speakers");
  ASSERT_TRUE(object);
  EXPECT_TRUE(json_body(*object));
  // A valid object still fails json_array_body, whose error names the type it found.
  auto array = json_array_body(*object);
  ASSERT_FALSE(array);
  EXPECT_THAT(array.error().one_line(), HasSubstr("expected a JSON array, found object"));
}

TEST(HttpClient, ConnectionRefused) {
  std::string url;
  {
    // The server is destroyed before the request, so its port no longer accepts the connection.
    FakeEngineServer gone(FakeKind::voicevox);
    url = gone.url();
  }
  auto response = make_client()->get(url + "/version");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "could not connect to " + url + "/version");
  EXPECT_THAT(response.error().one_line(), HasSubstr("Failed to connect to 127.0.0.1"));
}

TEST(HttpClient, TimeOutsBeyondLibcurlsRangeMeanNoPracticalLimit) {
  FakeEngineServer server(FakeKind::voicevox);
  // UINT64_MAX seconds for both time-outs must neither be rejected nor wrap into a short limit;
  // the request completes normally.
  auto client = make_client(UINT64_MAX, UINT64_MAX);
  auto response = client->get(server.url() + "/version");
  ASSERT_TRUE(response) << response.error().one_line();
  EXPECT_EQ(response->status, 200);
}

TEST(HttpClient, InvalidUrl) {
  auto response = make_client()->get("no scheme here/version");
  ASSERT_FALSE(response);
  // Both malformed URLs fail before anything is sent; only the message for the unclosed IPv6
  // bracket is pinned.
  auto bad = make_client()->get("http://[::1/version");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("invalid URL: "));
}

TEST_F(HttpClientTest, WholeRequestTimeOutBoundsAHang) {
  server.set_fault("/version", Fault::hanging());
  auto begin = std::chrono::steady_clock::now();
  // A 1-second request limit against a server that never answers; finishing under 10 seconds shows
  // the request limit ended it, not the connect limit.
  auto response = make_client(10, 1)->get(server.url() + "/version");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "request to " + server.url() + "/version timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, TruncatedBodyIsABodyError) {
  server.set_fault("/synthesis", Fault::truncated());
  auto response = make_client()->post(server.url() + "/synthesis", {}, std::nullopt);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_FALSE(response->body);
  EXPECT_EQ(response->body.error().message(), "error reading the response body from " + server.url() + "/synthesis");
}

TEST_F(HttpClientTest, StopTokenAbortsARequestInFlight) {
  server.set_fault("/audio_query", Fault::hanging());
  auto client = make_client();
  std::stop_source stop;
  // The result starts as an error, so if the thread never writes one the test cannot pass.
  Result<HttpResponse> response = fail("not run");
  std::thread request(
      [&] { response = client->post(server.url() + "/audio_query", {}, std::nullopt, stop.get_token()); });
  // Stopping only after the server has seen the request tests cancelling a transfer in flight, not
  // one that was never sent.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  auto begin = std::chrono::steady_clock::now();
  stop.request_stop();
  request.join();
  // Cancellation must take effect within 2 seconds, far sooner than either time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "request to " + server.url() + "/audio_query was cancelled");
}

TEST_F(HttpClientTest, StoppedTokenSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped fails with the cancelled message.
  auto response = make_client()->get(server.url() + "/version", stop.get_token());
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("was cancelled"));
}

// Answers within their bound that the memory left cannot hold, received by
// a client in a child process that may map only 64 MiB more: the answer is
// refused with an error, never an exception through libcurl's C code. An
// announced length is taken in one piece, so 40 MiB fits where a buffer
// that doubles would need 32 + 64 MiB at once.
TEST(HttpClientMemory, AnswersBeyondTheMemoryLeftAreRefused) {
  constexpr std::uint64_t mib = 1 << 20;
  struct Case {
    std::uint64_t bytes;
    bool announce;
    bool fits;
  };
  // There are three cases: 40 MiB with a length header fits, while 200 MiB fails both with and
  // without one, because it exceeds the 64 MiB left.
  for (const Case c : {Case{40 * mib, true, true}, Case{200 * mib, true, false}, Case{200 * mib, false, false}}) {
    SCOPED_TRACE(fmt::format("{} MiB{}", c.bytes / mib, c.announce ? " announced" : ""));
    // The server is a process of its own, so this one has no thread to fork with.
    test::ForkedChild server([&] {
      // Static, so the server stays alive in the child after the lambda returns its URL.
      static std::optional<FakeEngineServer> fake;
      fake.emplace(FakeKind::voicevox);
      fake->set_fault("/synthesis", Fault::huge_answer(c.bytes, c.announce));
      return fake->url();
    });
    const std::string url = server.result() + "/synthesis";
    ASSERT_THAT(url, StartsWith("http://"));

    test::ForkedChild client([&] {
      // The client is created before the address space is capped, so only receiving the answer
      // runs under the limit.
      auto http = make_client();
      if (!test::limit_address_space(64 * mib)) return std::string("setrlimit failed");
      auto response =
          http->post(url, {}, std::nullopt, {}, {.max_body = kMaxAudioAnswerBytes, .time_limit = std::nullopt});
      if (!response) return "no response: " + response.error().one_line();
      if (!response->body) return fmt::format("{} {}", response->status, response->body.error().one_line());
      return fmt::format("{} {} bytes", response->status, response->body->size());
    });
    // A refused answer still reports status 200, with the memory error in place of the body.
    EXPECT_EQ(client.result(), c.fits ? fmt::format("200 {} bytes", c.bytes)
                                      : "200 " + url + " からの応答を保持するメモリが足りないため受信を中止しました");
  }
}

// A logging proxy: the fake records every request, whose target is then
// the absolute URL, and knows no such path.
class ProxyTest : public ::testing::Test {
 protected:
  // An XTTS fake used as the proxy: it logs each request's absolute target and answers 404, since
  // it serves no such path.
  FakeEngineServer proxy{FakeKind::xtts};
  std::vector<std::string> proxied() const {
    std::vector<std::string> out;
    for (const auto& r : proxy.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(ProxyTest, LoopbackHostsNeverGoThroughTheProxy) {
  FakeEngineServer v4(FakeKind::voicevox);
  FakeEngineServer other_v4(FakeKind::voicevox, "127.0.0.2");
  FakeEngineServer v6(FakeKind::voicevox, "::1");
  ScopedEnvironment env(proxy_environment(proxy.url()));
  auto client = make_client();
  // Every loopback and unspecified address, by name or by number, must go direct, so the proxy
  // sees none of them.
  const std::string urls[] = {
      fmt::format("http://127.0.0.1:{}/version", v4.port()),
      fmt::format("http://localhost:{}/version", v4.port()),
      fmt::format("http://LocalHost:{}/version", v4.port()),
      fmt::format("127.0.0.1:{}/version", v4.port()),  // no scheme: http
      fmt::format("http://127.0.0.2:{}/version", other_v4.port()),
      fmt::format("http://127.2:{}/version", other_v4.port()),
      fmt::format("http://[::1]:{}/version", v6.port()),
      fmt::format("http://[0:0::1]:{}/version", v6.port()),
      fmt::format("http://[::ffff:127.0.0.1]:{}/version", v4.port()),
      fmt::format("http://[::ffff:7f00:1]:{}/version", v4.port()),
      // libcurl resolves these names itself, to loopback.
      fmt::format("http://engine.localhost:{}/version", v4.port()),
      fmt::format("http://Engine.LocalHost:{}/version", v4.port()),
      fmt::format("http://a.b.localhost:{}/version", v4.port()),
      // A connection to the unspecified address reaches this machine.
      fmt::format("http://0.0.0.0:{}/version", v4.port()),
      fmt::format("http://0:{}/version", v4.port()),
      fmt::format("http://[::]:{}/version", v6.port()),
      fmt::format("http://[::ffff:0.0.0.0]:{}/version", v4.port()),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto response = client->get(url);
    ASSERT_TRUE(response) << response.error().one_line();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(*response->body, "\"0.14.0\"");
    auto posted =
        client->post(url.substr(0, url.size() - 8) + "/audio_query", {{"text", "a"}, {"speaker", "2"}}, std::nullopt);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
  }
  EXPECT_THAT(proxied(), ::testing::IsEmpty());
  // Each URL made one GET and one POST, and all of them reached the three direct servers.
  EXPECT_EQ(v4.requests().size() + other_v4.requests().size() + v6.requests().size(), 2 * std::size(urls));
}

TEST_F(ProxyTest, OtherHostsKeepTheEnvironmentsProxySettings) {
  auto client = make_client();
  // Names that only the proxy could resolve; libcurl leaves a name with a
  // trailing dot to the resolver, so that one is not loopback by its name.
  const std::vector<std::string> urls = {"http://engine.invalid/version", "http://localhost.invalid/version",
                                         "http://notlocalhost/version", "http://engine.localhost./version",
                                         "http://127.0.0.1.nip.invalid/version"};
  {
    ScopedEnvironment env(proxy_environment(proxy.url()));
    for (const auto& url : urls) {
      auto response = client->get(url);
      ASSERT_TRUE(response) << url << ": " << response.error().one_line();
      // The 404 comes from the proxy fake, which shows the request went through it.
      EXPECT_EQ(response->status, 404) << url;
    }
  }
  // The proxy saw every absolute URL, in the order sent.
  EXPECT_EQ(proxied(), urls);

  auto environment = proxy_environment(proxy.url());
  // With no_proxy naming this host the client resolves it itself, and a .invalid name never
  // resolves, so the result is a resolve error.
  environment["no_proxy"] = "engine.invalid";
  ScopedEnvironment env(environment);
  const std::string url = urls.front();
  auto direct = client->get(url);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "could not resolve the host of " + url);
  // The proxy's count is unchanged, so the direct attempt never reached it.
  EXPECT_EQ(proxied().size(), urls.size());
}

}  // namespace
}  // namespace krn::engines
