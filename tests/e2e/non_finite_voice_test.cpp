// An engine whose float answer holds NaN and infinite samples: its line fails
// with their count instead of becoming silence, so the run fails too; the
// other line is kept.
#include <limits>
#include <vector>

#include "e2e_support.hpp"
#include "wav_fixture.hpp"

namespace krn::e2e {
namespace {

TEST(NonFiniteVoice, TheLineFailsWithTheCount) {
  Workspace work;
  // One second at 24000 Hz of 0.25; the three samples set below are the only non-finite ones, so
  // the count in the expected reason is 3.
  std::vector<float> samples(24000, 0.25f);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  samples[101] = std::numeric_limits<float>::infinity();
  samples[5000] = -std::numeric_limits<float>::infinity();
  test::WavLayout layout;
  // Format tag 3 with 32 bits is the IEEE float WAV format, so the samples reach the run as NaN
  // and infinities rather than integers.
  layout.format_tag = 3;
  layout.bits = 32;
  write_file(work / "bad.wav", test::float_wav(layout, samples));

  FakeEngineProcess good("voicevox", work / "good");
  // This engine answers every synthesis with bad.wav; the good engine answers with its own audio.
  FakeEngineProcess bad("voicevox", work / "bad", {"--synthesis-wav", (work / "bad.wav").string()});
  ASSERT_TRUE(good.ready());
  ASSERT_TRUE(bad.ready());
  auto spec = work.spec();
  spec.voicevox.url = good.url();
  // 太郎 is cast on voicevox and 花子 on aivis, so only 花子's line gets the bad samples.
  spec.aivis.url = bad.url();
  work.write_config(spec);
  work.script("talk.txt",
              "@cast\n太郎:話者A:ノーマル,voicevox\n\n花子:話者B:ノーマル,aivis\n\n@scene 部屋\n@script\n"
              "太郎: こんにちは。\n花子: こんばんは。\n");

  auto run = work.run({"scripts/talk.txt"});
  const auto project = work / "scripts" / "talk";
  const std::string run_log = read_file(project / "run.log");
  const std::string reason = "音響処理失敗: 音声データに有限の数値でないサンプルが3個あります(NaN または無限大): ";
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  EXPECT_NE(run_log.find("台詞欠落: cast=花子 text=\"こんばんは。\" reason=" + reason), std::string::npos) << run_log;
  // 太郎's line is numbered first and is still written.
  EXPECT_GT(wav_frames(project / "audio" / "voice_0001.wav"), 0u);
  EXPECT_FALSE(std::filesystem::exists(project / "audio" / "voice_0002.wav"));
  EXPECT_NE(run.err.find("2件中1件の音声生成に失敗しました（成功1件）。"), std::string::npos) << run.err;
  // One failed line of two is enough for exit status 1.
  EXPECT_EQ(run.status, 1) << run.err;
}

}  // namespace
}  // namespace krn::e2e
