// The engine that kestrune launches for a run lives exactly as long as the run.
#include <algorithm>

#include <sys/stat.h>

#include "e2e_support.hpp"
#include "leftover_children.hpp"

namespace krn::e2e {
namespace {

TEST(EngineLaunch, LaunchedEngineServesTheRunAndEndsWithIt) {
  Workspace work;
  LaunchedEngine engine(work.path());
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  work.script("hello.txt", "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n太郎: こんにちは。\n");

  auto run = work.run({"-v", "scripts/hello.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[voicevox] 起動を確認できません。プロセスを起動します: " KRN_FAKE_ENGINE), std::string::npos)
      << run.err;
  EXPECT_GT(wav_frames(work / "scripts" / "hello" / "audio" / "voice_0001.wav"), 0u);
  EXPECT_EQ(count_requests(engine.request_log, "/synthesis"), 1u);

  const auto pid = engine.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));
}

// The lifetime token files that the process holds open.
std::vector<std::string> tokens_of(pid_t pid) {
  std::vector<std::string> tokens;
  for (auto& file : test::open_files(pid))
    if (file.ends_with(".token") || file.ends_with(".token (deleted)")) tokens.push_back(file);
  return tokens;
}

bool holds(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// A launched engine (with the options `extra`) that holds every synthesis
// until `gate` exists, and the scripts a.txt (2 lines) and b.txt (3 lines)
// that use it.
struct GatedEngine {
  Workspace work;
  std::filesystem::path gate = work / "gate";
  LaunchedEngine engine;

  explicit GatedEngine(std::vector<std::string> extra = {}) : engine(work.path(), with_gate(std::move(extra))) {
    auto spec = work.spec();
    spec.voicevox = engine.table;
    work.write_config(spec);
    work.script("a.txt", voicevox_script(2));
    work.script("b.txt", voicevox_script(3));
  }

  std::vector<std::string> with_gate(std::vector<std::string> extra) const {
    extra.insert(extra.begin(), {"--synthesis-gate", gate.string()});
    return extra;
  }

  // Whether the run got as far as a synthesis that the gate holds.
  bool synthesising(Process& run) const {
    return test::eventually([&] { return count_requests(engine.request_log, "/synthesis") >= 1 || !run.running(); },
                            60s) &&
           run.running();
  }
};

// A second run shares the engine that the first launched, and outlives the
// first: a cleaner removed the lifetime token or its whole folder while the
// first ran, or the runs see different environments (cron or ssh beside a
// desktop session, which alone sets XDG_RUNTIME_DIR).
TEST(EngineLaunch, ASecondRunKeepsTheEngineOnceTheFirstEnds) {
  enum class Fault { token_removed, folder_removed, other_environment };
  for (Fault fault : {Fault::token_removed, Fault::folder_removed, Fault::other_environment}) {
    SCOPED_TRACE(static_cast<int>(fault));
    GatedEngine gated;
    const Workspace& work = gated.work;
    const LaunchedEngine& engine = gated.engine;
    const auto port = engine.table.url.substr(engine.table.url.rfind(':') + 1);
    const auto key = fmt::format("kestrune_engine_voicevox_{}", port);

    // The user's own folder, which the runs find without being told.
    const std::filesystem::path user_folder = "/tmp/kestrune-" + std::to_string(::geteuid());
    Process::Environment env_a, env_b;
    if (fault == Fault::other_environment) {
      env_a = {{"KRN_TEST_PRIVATE_FOLDER", std::nullopt}, {"XDG_RUNTIME_DIR", (work / "run").string()}};
      env_b = {{"KRN_TEST_PRIVATE_FOLDER", std::nullopt}, {"LOCALAPPDATA", (work / "other").string()}};
    }

    auto first = work.start({"-v", "scripts/a.txt"}, "a", "config.toml", env_a);
    ASSERT_TRUE(gated.synthesising(*first)) << first->err();
    if (fault == Fault::token_removed) {
      ASSERT_TRUE(std::filesystem::remove(work.engine_folder() / (key + ".token")));
    }
    if (fault == Fault::folder_removed) {
      ASSERT_GT(std::filesystem::remove_all(work.engine_folder()), 0u);
    }

    auto second = work.start({"-v", "scripts/b.txt"}, "b", "config.toml", env_b);
    ASSERT_TRUE(test::eventually(
        [&] {
          return second->err().find("[voicevox] 既に起動しています。") != std::string::npos || !second->running();
        },
        60s));
    const auto pid = engine.pid();
    ASSERT_TRUE(pid);
    // The engine's keeper watches the token that the second run holds.
    const pid_t keeper = test::parent_of(*pid);
    EXPECT_TRUE(test::eventually([&] {
      auto watched = tokens_of(keeper);
      return std::ranges::any_of(tokens_of(second->pid()), [&](auto& token) { return holds(watched, token); });
    }));
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(60s), 1) << first->err();
    // Held back until the keeper has acted on the first run's end.
    EXPECT_TRUE(test::eventually([&] {
      auto held = tokens_of(second->pid());
      return !test::process_alive(*pid) ||
             std::ranges::all_of(tokens_of(keeper), [&](auto& token) { return holds(held, token); });
    }));

    write_file(gated.gate, "go");
    const auto status = second->wait(120s);
    const std::string err = second->err();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("=== バッチ完了: 成功 1 / 失敗 0 (合計 1) ==="), std::string::npos) << err;
    for (int i = 1; i <= 3; ++i)
      EXPECT_GT(wav_frames(work / "scripts" / "b" / "audio" / fmt::format("voice_{:04}.wav", i)), 0u) << i;
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));

    if (fault == Fault::other_environment)
      for (const char* ending : {".lock", ".token"}) std::filesystem::remove(user_folder / (key + ending));
  }
}

// A busy engine leaves children the group signal does not end, among a
// crowd it never reaped: when the run ends, they go with it.
TEST(EngineLaunch, EngineLeavesNothingBehindWhenTheRunEnds) {
  struct Case {
    const char *exited, *stubborn, *workers;
  };
  for (Case c : {Case{"120", "20", "0"}, Case{"60", "0", "10"}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.exited, c.stubborn, c.workers));
    Workspace work;
    const auto lock = work / "descendants.lock";
    LaunchedEngine engine(work.path(), {"--holder-lock", lock.string(), "--exited-children", c.exited,
                                        "--stubborn-children", c.stubborn, "--workers", c.workers});
    auto spec = work.spec();
    spec.voicevox = engine.table;
    work.write_config(spec);
    work.script("s.txt", voicevox_script(2));

    auto run = work.run({"-v", "scripts/s.txt"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto pid = engine.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(test::eventually([&] { return test::holders_gone(lock.c_str()); }, 30s));
    EXPECT_FALSE(test::process_alive(*pid));
  }
}

// Nothing else would ever end an engine whose keeper is gone.
TEST(EngineLaunch, KilledKeeperTakesTheEngineWithIt) {
  GatedEngine gated;
  auto run = gated.work.start({"-v", "scripts/a.txt"});
  ASSERT_TRUE(gated.synthesising(*run)) << run->err();
  const auto pid = gated.engine.pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(test::parent_of(*pid), SIGKILL), 0);
  run->wait(120s);
  EXPECT_FALSE(run->running());
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));
}

// The keeper looks like a run in `ps`, so `kill PID` or `pkill kestrune`
// reaches it: it ends the engine and all that the engine started, and the
// run fails the lines it could not make.
TEST(EngineLaunch, SignalledKeeperLeavesNothingOfTheEngine) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    // The engine outlives SIGTERM too, so the held syntheses never get an
    // answer. Paths are relative to the workspace, where the run and thus the
    // engine run.
    GatedEngine tree({"--ignore-sigterm", "--holder-lock", "descendants.lock", "--stubborn-children", "2",
                      "--child-pid-file", "child.pid"});
    const auto lock = tree.work / "descendants.lock";
    auto run = tree.work.start({"-v", "scripts/a.txt"});
    ASSERT_TRUE(tree.synthesising(*run)) << run->err();
    const auto pid = tree.engine.pid();
    ASSERT_TRUE(pid);
    // Forked before the lock is taken: this one dies on SIGTERM and holds nothing.
    const auto child = test::read_number_file(tree.work / "child.pid");
    ASSERT_TRUE(child);
    ASSERT_FALSE(test::holders_gone(lock.c_str()));

    ASSERT_EQ(::kill(test::parent_of(*pid), signal), 0);
    EXPECT_TRUE(test::eventually([&] { return test::holders_gone(lock.c_str()); }, 30s));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(static_cast<pid_t>(*child)); }));
    EXPECT_EQ(run->wait(120s), 1);
    const std::string err = run->err();
    EXPECT_NE(err.find("2件中2件の音声生成に失敗しました（成功0件）。詳細はログを参照してください。"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("=== バッチ完了: 成功 0 / 失敗 1 (合計 1) ==="), std::string::npos) << err;
  }
}

// A hung engine, the usual reason to signal its keeper: a run that took
// its hold on the token before the signal launches the engine again under a
// keeper of its own once the old one is gone, a run that comes while it
// waits for that or once the engine answers joins it, and nothing of either
// engine outlives the last run.
TEST(EngineLaunch, RunHoldingTheTokenOfASignalledKeeperLaunchesUnderItsOwn) {
  enum class Arrival { during_the_ending, once_relaunched };
  for (Arrival arrival : {Arrival::during_the_ending, Arrival::once_relaunched}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    GatedEngine tree({"--holder-lock", "descendants.lock", "--stubborn-children", "2"});
    const auto lock = tree.work / "descendants.lock";
    tree.work.script("c.txt", voicevox_script(2));
    auto first = tree.work.start({"-v", "scripts/a.txt"}, "a");
    ASSERT_TRUE(tree.synthesising(*first)) << first->err();
    const auto hung = tree.engine.pid();
    ASSERT_TRUE(hung);
    const pid_t old_keeper = test::parent_of(*hung);
    ASSERT_EQ(::kill(*hung, SIGSTOP), 0);

    auto run = tree.work.start({"-v", "scripts/b.txt"}, "b");
    ASSERT_TRUE(test::eventually([&] { return !tokens_of(run->pid()).empty() || !run->running(); }, 60s));
    ASSERT_TRUE(run->running()) << run->err();
    ASSERT_EQ(::kill(old_keeper, SIGTERM), 0);
    std::unique_ptr<Process> joined;
    if (arrival == Arrival::during_the_ending) joined = tree.work.start({"-v", "scripts/c.txt"}, "c");

    ASSERT_TRUE(test::eventually(
        [&] {
          return run->err().find("[voicevox] エンジンの起動を確認しました。") != std::string::npos || !run->running();
        },
        60s));
    EXPECT_FALSE(test::process_alive(old_keeper));
    const auto relaunched = tree.engine.pid();
    ASSERT_TRUE(relaunched);
    EXPECT_NE(*relaunched, *hung);
    const pid_t new_keeper = test::parent_of(*relaunched);
    EXPECT_NE(new_keeper, run->pid());

    if (arrival == Arrival::once_relaunched) joined = tree.work.start({"-v", "scripts/c.txt"}, "c");
    ASSERT_TRUE(test::eventually(
        [&] {
          return joined->err().find("[voicevox] 既に起動しています。") != std::string::npos || !joined->running();
        },
        60s));
    write_file(tree.gate, "go");
    EXPECT_EQ(first->wait(120s), 1) << first->err();
    const auto status = run->wait(120s);
    const std::string err = run->err();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("Job Object に割り当てられませんでした"), std::string::npos) << err;
    EXPECT_NE(err.find("[voicevox] エンジンが終了処理中のため、終了を待ってから起動し直します。"), std::string::npos)
        << err;
    for (int i = 1; i <= 3; ++i)
      EXPECT_GT(wav_frames(tree.work / "scripts" / "b" / "audio" / fmt::format("voice_{:04}.wav", i)), 0u) << i;
    EXPECT_EQ(joined->wait(120s), 0) << joined->err();

    EXPECT_TRUE(test::eventually([&] { return test::holders_gone(lock.c_str()); }, 30s));
    for (pid_t pid : {*hung, old_keeper, *relaunched, new_keeper})
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); })) << pid;
  }
}

// `printf 's1\ns2\n' | while read f; do kestrune ...; done`: whatever the
// loop has not read yet is left for it, though the engine reads its input.
TEST(EngineLaunch, LaunchedEngineLeavesTheCallersInputAlone) {
  Workspace work;
  LaunchedEngine engine(work.path(), {"--read-stdin"});
  auto spec = work.spec();
  spec.voicevox = engine.table;
  work.write_config(spec);
  work.script("s1.txt", voicevox_script(1));
  const auto input = work / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  // Read and write: opening it never waits, and the loop's end stays open.
  const int loop = ::open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(loop, 0);
  const std::string rest = "s2\ns3\n";
  ASSERT_EQ(::write(loop, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));

  auto run = work.start({"-v", "scripts/s1.txt"}, Process::Streams{input, work / "run.out", work / "run.err"});
  EXPECT_EQ(run->wait(120s), 0) << run->err();
  EXPECT_GT(wav_frames(work / "scripts" / "s1" / "audio" / "voice_0001.wav"), 0u);
  const auto pid = engine.pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*pid); }, 30s));

  char buffer[64];
  const ssize_t left = ::read(loop, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(left, 0))), rest);
  ::close(loop);
}

}  // namespace
}  // namespace krn::e2e
