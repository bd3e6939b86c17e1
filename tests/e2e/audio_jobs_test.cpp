// Lines processed one at a time and eight at a time leave the same bytes in
// every output file.
#include <map>

#include "e2e_support.hpp"
#include "wav_fixture.hpp"

namespace krn::e2e {
namespace {

// Builds a script of eighteen lines in two scenes. The first scene has twelve lines over three
// casts with pan, distance and volume params, background music and one sound effect. The second
// has six lines with a per-line reverb setting.
std::string script_text(const std::filesystem::path& assets) {
  std::string text = fmt::format(R"(@cast
先生:話者A:ノーマル,voicevox,pan=-30,distance=2.0

生徒:話者B:ノーマル,voicevox,pan=25,distance=1.2

司会:話者C:ふつう,voicevox,volume=0.8

@scene 教室 room_size=0.4
@script
#bgm_start {}
)",
                                 (assets / "music.wav").string());
  const char* roles[] = {"先生", "生徒", "司会"};
  for (int i = 0; i < 12; ++i) {
    std::string line = fmt::format("{}番目の台詞です。", i + 1);
    // Each line gets i % 4 extra sentences, from 0 to 3, so the line texts differ in length.
    for (int k = 0; k < i % 4; ++k) line += "はい。";
    text += fmt::format("{}: {}\n", roles[i % 3], line);
    // The sound effect comes right after the fifth line.
    if (i == 4) text += fmt::format("#se {}\n", (assets / "chime.wav").string());
  }
  text += "#bgm_stop\n\n@scene 廊下 room_w=3 room_d=12 room_h=2.6 listener_dy=2\n@script\n";
  for (int i = 0; i < 6; ++i) text += fmt::format("{}(reverb_wet=0.3): 廊下の{}番目です。\n", roles[i % 2], i + 1);
  return text;
}

// Every file under the folder but the run log, by relative path.
std::map<std::string, std::string> outputs(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "run.log") continue;
    files[std::filesystem::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

TEST(AudioJobs, OneAndEightJobsWriteTheSameBytes) {
  Workspace work;
  FakeEngineProcess engine("voicevox", work / "engine");
  ASSERT_TRUE(engine.ready());
  const auto assets = work / "assets";
  std::filesystem::create_directories(assets);
  std::vector<std::int32_t> music, chime;
  // Music samples run from -6000 to 5999. Chime samples run from -10000 to 9999, and the chime is
  // mono at 22050 Hz, unlike the stereo 44100 Hz music.
  for (int i = 0; i < 2 * 44100; ++i) music.push_back((i * 37) % 12000 - 6000);
  for (int i = 0; i < 11025; ++i) chime.push_back((i * 101) % 20000 - 10000);
  krn::test::WavLayout stereo;
  stereo.channels = 2;
  stereo.sample_rate = 44100;
  krn::test::write_file(assets / "music.wav", krn::test::pcm_wav(stereo, music));
  krn::test::WavLayout mono;
  mono.sample_rate = 22050;
  krn::test::write_file(assets / "chime.wav", krn::test::pcm_wav(mono, chime));
  work.script("talk.txt", script_text(assets));

  std::map<int, std::map<std::string, std::string>> by_jobs;
  // Only audio_process differs between the two runs. The engine, its limit of 4 and the script
  // stay the same.
  for (int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    auto spec = work.spec();
    spec.voicevox.url = engine.url();
    spec.voicevox_limit = 4;
    spec.audio_process = jobs;
    work.write_config(spec);
    auto run = work.run({"scripts/talk.txt"}, fmt::format("jobs{}", jobs));
    ASSERT_EQ(run.status, 0) << run.err;
    // Moved aside, so that both runs write the same paths into their timelines.
    const auto kept = work / fmt::format("jobs{}", jobs);
    std::filesystem::rename(work / "scripts" / "talk", kept);
    by_jobs[jobs] = outputs(kept);
  }
  const auto& one = by_jobs[1];
  const auto& eight = by_jobs[8];
  ASSERT_TRUE(one.contains("full_dialogue.wav"));
  // Twelve lines in the first scene and six in the second make voice_0018 the last voice file.
  ASSERT_TRUE(one.contains("audio/voice_0018.wav"));
  // Both runs must write the same set of files, not only the same bytes in shared names.
  ASSERT_EQ(one.size(), eight.size());
  for (const auto& [name, bytes] : one) {
    auto other = eight.find(name);
    ASSERT_NE(other, eight.end()) << name;
    // Comparing with == inside EXPECT_TRUE limits a failure report to the file name rather than
    // printing both byte strings.
    EXPECT_TRUE(bytes == other->second) << name << " differs";
  }
}

}  // namespace
}  // namespace krn::e2e
