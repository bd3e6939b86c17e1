// A run whose standard streams are closed, or whose console reader goes away,
// still finishes and cleans up.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

constexpr int kLines = 4;

// A project whose engine holds every synthesis until `gate` exists.
struct GatedRun {
  Workspace work;
  std::filesystem::path gate = work / "gate";
  LaunchedEngine engine{work.path(), {"--synthesis-gate", gate.string()}};
  std::filesystem::path project = work / "scripts" / "talk";

  GatedRun() {
    auto spec = work.spec();
    spec.voicevox = engine.table;
    work.write_config(spec);
    work.script("talk.txt", voicevox_script(kLines));
  }

  void open_gate() const { write_file(gate, "go"); }

  // Every line made, nothing left behind, run.log complete.
  void expect_finished_whole() const {
    for (int i = 1; i <= kLines; ++i)
      EXPECT_GT(wav_frames(project / "audio" / fmt::format("voice_{:04}.wav", i)), 0u) << i;
    EXPECT_TRUE(files_matching(project, ".krn_generation").empty());
    for (const auto& file : files_matching(project / "audio", "voice_"))
      EXPECT_EQ(file.filename().string().find("_raw"), std::string::npos) << file;
    const std::string run_log = read_file(project / "run.log");
    EXPECT_NE(run_log.find("--- 完了: talk ---"), std::string::npos) << run_log;
    const auto engine_pid = engine.pid();
    ASSERT_TRUE(engine_pid);
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*engine_pid); }, 30s));
  }
};

TEST(StandardStreams, ConsoleReaderThatLeavesCostsOnlyItsLines) {
  GatedRun gated;
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  auto run = gated.work.start({"-v", "scripts/talk.txt"}, Process::Streams{"/dev/null", gated.work / "run.out",
                                                                           fmt::format("/dev/fd/{}", console[1])});
  ::close(console[1]);
  // The project is under way: its lock is taken and its lines are in flight.
  ASSERT_TRUE(test::eventually(
      [&] { return count_requests(gated.engine.request_log, "/synthesis") >= 1 || !run->running(); }, 60s));
  ASSERT_FALSE(files_matching(gated.project, ".krn_generation").empty());

  // The reader takes the first console line and goes, as `head -1` would.
  std::string seen;
  char c;
  while (seen.find('\n') == std::string::npos && ::read(console[0], &c, 1) == 1) seen += c;
  ::close(console[0]);
  EXPECT_FALSE(seen.empty());
  // Every later line, the summary among them, meets a closed pipe.
  gated.open_gate();

  EXPECT_EQ(run->wait(120s), 0);
  gated.expect_finished_whole();
}

TEST(StandardStreams, ClosedStandardDescriptorsAreNotReused) {
  GatedRun gated;
  auto run = gated.work.start({"-v", "scripts/talk.txt"},
                              Process::Streams{std::nullopt, gated.work / "run.out", std::nullopt});
  ASSERT_TRUE(test::eventually(
      [&] { return count_requests(gated.engine.request_log, "/synthesis") >= 1 || !run->running(); }, 60s));
  ASSERT_TRUE(run->running());
  // By now the run has its sockets, pipes and log files open.
  for (int fd : {0, 2}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", run->pid(), fd), ec);
    EXPECT_EQ(target, "/dev/null") << fd;
  }
  gated.open_gate();

  EXPECT_EQ(run->wait(120s), 0);
  EXPECT_EQ(run->out(), "");
  gated.expect_finished_whole();
}

}  // namespace
}  // namespace krn::e2e
