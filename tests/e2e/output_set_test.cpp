// Output sets of one project shared between processes: a second run beside a
// running one, and a plain output held open by another program.
#include <sys/file.h>

#include "e2e_support.hpp"
#include "forked_child.hpp"

namespace krn::e2e {
namespace {

// Three spoken lines for two voicevox casts; kLines must match this count, since both helpers
// below walk voice_0001 to voice_0003.
constexpr const char* kScript = R"(@cast
太郎:話者A:ノーマル,voicevox

花子:話者B:ノーマル,voicevox

@scene 玄関
@script
太郎: ただいま。
花子: おかえりなさい。
太郎: 今日は疲れたよ。
)";
constexpr int kLines = 3;
constexpr const char* kUsedWarning = "出力ファイルのいずれかが使用中のため、今回の生成一式を連番 _1 で保存します。";

// Every output of the set with `suffix` exists, names its own voices and was
// written at `sample_rate`.
void expect_complete_set(const std::filesystem::path& project, const std::string& suffix, std::uint32_t sample_rate) {
  SCOPED_TRACE("set '" + suffix + "'");
  for (int i = 1; i <= kLines; ++i) {
    auto voice = project / "audio" / fmt::format("voice_{:04}{}.wav", i, suffix);
    auto header = audio::read_wav_header(voice);
    ASSERT_TRUE(header) << voice;
    EXPECT_EQ(header->sample_rate, sample_rate) << voice;
    EXPECT_GT(wav_frames(voice), 0u) << voice;
  }
  auto mix = audio::read_wav_header(project / ("full_dialogue" + suffix + ".wav"));
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->sample_rate, sample_rate);
  EXPECT_NE(read_file(project / "timeline" / ("subtitles" + suffix + ".srt")).find("おかえりなさい。"),
            std::string::npos);
  // The fcpxml of a set must reference the last voice of that same set, not one of the other set.
  EXPECT_NE(read_file(project / "timeline" / ("timeline" + suffix + ".fcpxml")).find("voice_0003" + suffix + ".wav"),
            std::string::npos);
  const auto timeline = read_json(project / "timeline" / ("timeline" + suffix + ".json"));
  ASSERT_TRUE(timeline.is_object());
  std::vector<std::string> paths;
  // The events' paths, in order, must be exactly the set's own voices, relative to the project.
  for (const auto& event : timeline["events"]) paths.push_back(event["path"].get<std::string>());
  std::vector<std::string> expected;
  for (int i = 1; i <= kLines; ++i) expected.push_back(fmt::format("audio/voice_{:04}{}.wav", i, suffix));
  EXPECT_EQ(paths, expected);
}

// No lock file of either set is left, no voice file holds "_raw", and no third set "_2" was
// started.
void expect_no_leftovers(const std::filesystem::path& project) {
  EXPECT_TRUE(files_matching(project, ".krn_generation").empty());
  for (const auto& entry : std::filesystem::directory_iterator(project / "audio"))
    EXPECT_EQ(entry.path().string().find("_raw"), std::string::npos) << entry.path();
  EXPECT_FALSE(std::filesystem::exists(project / "full_dialogue_2.wav"));
}

TEST(OutputSets, TwoRunsAtOnceWriteThePlainAndTheNumberedSet) {
  Workspace work;
  const auto gate = work / "gate";
  // The engine holds each synthesis until the gate file exists, so both runs stay in flight
  // together.
  FakeEngineProcess engine("voicevox", work / "engine", {"--synthesis-gate", gate.string()});
  ASSERT_TRUE(engine.ready());
  // The two runs write at different rates, so each set shows whose it is.
  const std::uint32_t rates[] = {48000, 24000};
  for (int i = 0; i < 2; ++i) {
    auto spec = work.spec();
    spec.voicevox.url = engine.url();
    spec.sample_rate = static_cast<int>(rates[i]);
    work.write_config(spec, fmt::format("run{}.toml", i));
  }
  work.script("home.txt", kScript);
  const auto project = work / "scripts" / "home";

  std::unique_ptr<Process> runs[2];
  for (int i = 0; i < 2; ++i)
    runs[i] = work.start({"scripts/home.txt"}, fmt::format("run{}", i), fmt::format("run{}.toml", i));
  // Both have reserved their set when both have lines waiting at the gate
  // (two lines each: the voicevox limit).
  ASSERT_TRUE(test::eventually(
      [&] {
        // Four synthesis requests means both runs have lines waiting; the wait also ends early if
        // either run exits, and the next two assertions then report that run's stderr.
        return count_requests(engine.request_log(), "/synthesis") >= 4 || !runs[0]->running() || !runs[1]->running();
      },
      60s));
  ASSERT_TRUE(runs[0]->running()) << runs[0]->err();
  ASSERT_TRUE(runs[1]->running()) << runs[1]->err();
  // The plain set and the "_1" set are each reserved by a lock file while their runs are held.
  EXPECT_TRUE(std::filesystem::exists(project / ".krn_generation.lock"));
  EXPECT_TRUE(std::filesystem::exists(project / ".krn_generation_1.lock"));

  // Writing the gate file releases every held synthesis of both runs.
  write_file(gate, "");
  bool warned[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runs[i]->wait(60s), 0) << runs[i]->err();
    warned[i] = runs[i]->err().find(kUsedWarning) != std::string::npos;
  }
  // Exactly one of the two runs must have been sent to the numbered set.
  ASSERT_NE(warned[0], warned[1]) << runs[0]->err() << runs[1]->err();
  // The warned run wrote "_1", so the plain set has the other run's rate: if run 1 (24000) warned,
  // numbered is 1 and the plain set is at rates[0], 48000.
  const int numbered = warned[0] ? 0 : 1;

  expect_complete_set(project, "", rates[1 - numbered]);
  expect_complete_set(project, "_1", rates[numbered]);
  expect_no_leftovers(project);
  // Both runs appended to the one run.log.
  const std::string run_log = read_file(project / "run.log");
  const auto first_done = run_log.find("--- 完了: home ---");
  ASSERT_NE(first_done, std::string::npos) << run_log;
  // Searching again past the first match finds the second run's completion line.
  EXPECT_NE(run_log.find("--- 完了: home ---", first_done + 1), std::string::npos) << run_log;
}

TEST(OutputSets, PlainOutputHeldByAnotherProgramSendsTheRunToTheNumberedSet) {
  Workspace work;
  FakeEngineProcess engine("voicevox", work / "engine");
  ASSERT_TRUE(engine.ready());
  auto spec = work.spec();
  spec.voicevox.url = engine.url();
  work.write_config(spec);
  work.script("home.txt", kScript);
  const auto project = work / "scripts" / "home";

  auto earlier = work.run({"scripts/home.txt"}, "earlier");
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  EXPECT_EQ(earlier.err.find(kUsedWarning), std::string::npos) << earlier.err;
  const auto mix = project / "full_dialogue.wav";
  const std::string earlier_mix = read_file(mix);
  ASSERT_FALSE(earlier_mix.empty());

  // A player, say, keeps the earlier mix open and locked.
  test::ForkedChild player([&] {
    // The child reports "locked" only if both the open and the non-blocking exclusive flock
    // succeed, so the later run meets a locked plain mix.
    int fd = ::open(mix.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "locked" : "failed";
  });
  ASSERT_EQ(player.result(), "locked");

  auto later = work.run({"scripts/home.txt"}, "later");
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_NE(later.err.find(kUsedWarning), std::string::npos) << later.err;
  player.kill();

  expect_complete_set(project, "", 48000);
  expect_complete_set(project, "_1", 48000);
  // The held mix is unchanged byte for byte; the later run wrote only the "_1" set.
  EXPECT_EQ(read_file(mix), earlier_mix);
  expect_no_leftovers(project);
}

// A run killed while writing leaves hidden temporary files; the next run of
// that set removes them, and nothing of another set or another name.
TEST(OutputSets, RunRemovesLeftoverTemporariesOfItsOwnSet) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;
  work.script("home.txt", kScript);
  const auto project = work / "scripts" / "home";
  std::filesystem::create_directories(project / "audio");
  std::filesystem::create_directories(project / "timeline");

  // Temporaries of the plain set's outputs, each ending in a six-character suffix after "tmp-";
  // these must be removed.
  const char* own[] = {".full_dialogue.wav.tmp-Ab3xYz", "audio/.voice_0001.wav.tmp-000000",
                       "audio/.voice_0003.wav.tmp-q1w2e3", "timeline/.subtitles.srt.tmp-zzzzzz",
                       "timeline/.timeline.json.tmp-ABCDEF"};
  // Kept names: the "_1" set's mix, a fourth voice the three-line script never makes, a file that
  // is not an output, and a suffix that is not six characters long.
  const char* others[] = {".full_dialogue_1.wav.tmp-Ab3xYz", "audio/.voice_0004.wav.tmp-000000",
                          ".notes.txt.tmp-Ab3xYz", "audio/.voice_0001.wav.tmp-short"};
  // The two groups get different contents so that the kept files can be checked unchanged below.
  for (const char* name : own) write_file(project / name, std::string(4096, 'x'));
  for (const char* name : others) write_file(project / name, "kept");

  auto run = work.run({"scripts/home.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  expect_complete_set(project, "", 48000);
  for (const char* name : own) EXPECT_FALSE(std::filesystem::exists(project / name)) << name;
  for (const char* name : others) EXPECT_EQ(read_file(project / name), "kept") << name;
}

}  // namespace
}  // namespace krn::e2e
