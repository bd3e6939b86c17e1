// The standalone fake engine, as a launched engine server would run.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "temp_dir.hpp"
#include "fake_engines.hpp"
#include "krn/engines/http_engine.hpp"
#include "krn/engines/xtts_engine.hpp"
#include "process_probe.hpp"

// The environment is passed to posix_spawn, so each child inherits this process's variables.
extern char** environ;

namespace krn::engines {
namespace {

// Spawns argv[0] by path (posix_spawn, not posix_spawnp) and returns the child's pid; a failed
// spawn fails the test and leaves pid at -1.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(FakeEngineProcess, ServesOnItsPortAndEndsOnSigterm) {
  test::TempDir folder;
  for (const char* kind : {"voicevox", "xtts"}) {
    auto port_file = folder.path() / (std::string(kind) + ".port");
    auto log_file = folder.path() / (std::string(kind) + ".log");
    // With port 0 the fake picks its own port and writes it to the port file, which the test polls
    // until a number appears.
    pid_t pid = spawn({KRN_FAKE_ENGINE, "--kind", kind, "--port", "0", "--port-file", port_file.string(),
                       "--request-log", log_file.string()});
    std::optional<long> port;
    ASSERT_TRUE(test::eventually([&] { return (port = test::read_number_file(port_file)).has_value(); }));
    std::string url = "http://127.0.0.1:" + std::to_string(*port);

    auto client = test_client();
    std::unique_ptr<Engine> engine;
    // check_health belongs to the server engines, not to Engine, so it is called on the concrete
    // type before the move.
    if (std::string(kind) == "voicevox") {
      auto http = std::make_unique<HttpEngine>(launch_at(kind, url), client);
      EXPECT_TRUE(http->check_health({}));
      engine = std::move(http);
    } else {
      auto xtts = std::make_unique<XttsEngine>(launch_at(kind, url), client);
      EXPECT_TRUE(xtts->check_health({}));
      engine = std::move(xtts);
    }
    ASSERT_TRUE(engine->start({}));
    auto speaker = std::string(kind) == "voicevox" ? "話者A" : "female_01";
    ASSERT_TRUE(engine->synthesize("テスト", cast_of(speaker), folder.path() / "out.wav", {}));
    EXPECT_EQ(read_bytes(folder.path() / "out.wav").substr(0, 4), "RIFF");
    // The engine and client are dropped before SIGTERM, so the exit status reflects the fake
    // ending on the signal alone.
    engine.reset();
    client.reset();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream log(log_file);
    std::string first;
    std::getline(log, first);
    // The first request logged is the health path each engine probes: /version for the HTTP engine
    // and /speakers for XTTS, as XttsEngine passes to ServerEngine.
    EXPECT_EQ(first, std::string("GET ") + (std::string(kind) == "voicevox" ? "/version" : "/speakers"));
  }
}

// What the launch tests rely on: a reserved port refuses connections, and a
// server told that port binds it while the reservation still holds it.
TEST(ReservedPort, RefusesConnectionsUntilTheServerGivenItListens) {
  const test::ReservedPort port;
  auto engine = std::make_unique<HttpEngine>(launch_at("voicevox", port.url()), test_client());
  EXPECT_FALSE(engine->check_health({}));
  fake::FakeEngineServer server(fake::FakeKind::voicevox, "127.0.0.1", port.port());
  EXPECT_EQ(server.port(), port.port());
  EXPECT_TRUE(engine->check_health({}));
}

TEST(FakeEngineProcess, StartLaunchesTheEngineAndReleaseEndsIt) {
  test::TempDir folder;
  // The engine is launched from a URL given up front: its port is held for it.
  const test::ReservedPort port;
  EngineLaunch launch = launch_at("voicevox", port.url());
  launch.exe_path = KRN_FAKE_ENGINE;
  launch.args = {"--kind", "voicevox", "--port", std::to_string(port.port())};
  launch.startup_timeout = std::chrono::seconds(20);
  auto engine = std::make_shared<HttpEngine>(launch, test_client());
  // Before start, nothing listens on the reserved port, so the probe fails.
  EXPECT_FALSE(engine->check_health({}));

  auto started = engine->start({});
  ASSERT_TRUE(started) << started.error().one_line();
  ASSERT_TRUE(engine->synthesize("テスト", cast_of("話者A"), folder.path() / "a.wav", {}));
  EXPECT_EQ(read_bytes(folder.path() / "a.wav").substr(0, 4), "RIFF");

  engine->release();
  // The launched server may take a moment to exit after release, so the probe is retried until it
  // fails.
  EXPECT_TRUE(test::eventually([&] { return !engine->check_health({}); }));
}

}  // namespace
}  // namespace krn::engines
