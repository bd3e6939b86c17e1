// SE and BGM files named by a script that no mix can use: a rate far outside
// what sound files have would turn a few kilobytes into hours of mix.
#include "e2e_support.hpp"
#include "wav_fixture.hpp"

namespace krn::e2e {
namespace {

TEST(SoundFiles, EffectAndMusicOfOneHertzAreLeftOutWithAWarning) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;

  // 6 KB each, declaring 1 Hz: 50 minutes by their headers.
  krn::test::WavLayout one_hertz;
  one_hertz.sample_rate = 1;
  const std::vector<std::int32_t> samples(3000, 1000);
  krn::test::write_file(work / "slow_se.wav", krn::test::pcm_wav(one_hertz, samples));
  krn::test::write_file(work / "slow_bgm.wav", krn::test::pcm_wav(one_hertz, samples));
  work.script("ep.txt", fmt::format("@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n"
                                    "#bgm_start {}\n太郎: こんにちは。\n#se {}\n",
                                    (work / "slow_bgm.wav").string(), (work / "slow_se.wav").string()));

  auto run = work.run({"scripts/ep.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"slow_se.wav", "slow_bgm.wav"})
    EXPECT_NE(
        run.err.find(fmt::format("読み込みスキップ: {} (unsupported sample rate of 1 Hz", (work / name).string())),
        std::string::npos)
        << run.err;
  const auto project = work / "scripts" / "ep";
  // Seconds of mix for one spoken line, not the 50 minutes the headers claim.
  EXPECT_LT(std::filesystem::file_size(project / "full_dialogue.wav"), 10u * 48000 * 4);
  EXPECT_EQ(read_file(project / "timeline" / "timeline.fcpxml").find("role=\"effects\""), std::string::npos);
}

}  // namespace
}  // namespace krn::e2e
