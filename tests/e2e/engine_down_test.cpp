// An engine that does not answer and cannot be started: its lines are left
// out, the other engine's lines are produced, and the project fails.
#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

constexpr const char* kScript = R"(@cast
先生:話者A:ノーマル,voicevox

留学生:female_01:default,xtts

@scene 教室
@script
先生: おはようございます。
留学生: Good morning.
先生: 出席をとります。
留学生: Here!
先生: 全員いますね。
)";

TEST(EngineDown, ItsLinesAreDroppedAndTheProjectFails) {
  Workspace work;
  FakeEngineProcess voicevox("voicevox", work / "engine");
  ASSERT_TRUE(voicevox.ready());
  auto spec = work.spec();
  spec.voicevox.url = voicevox.url();  // xtts stays at a closed port, with no exe_path
  work.write_config(spec);
  work.script("lesson.txt", kScript);
  const auto project = work / "scripts" / "lesson";

  auto run = work.run({"scripts/lesson.txt"});
  EXPECT_EQ(run.status, 1);
  const std::string summary = "5件中2件の音声生成に失敗しました（成功3件）。詳細はログを参照してください。";
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 0 / 失敗 1 (合計 1) ==="), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" — " + summary), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error: 1 台本が失敗しました\n"), std::string::npos) << run.err;

  // Lines 1, 3 and 5 are voicevox lines; 2 and 4 went to the missing server.
  for (const char* name : {"voice_0001.wav", "voice_0003.wav", "voice_0005.wav"})
    EXPECT_GT(wav_frames(project / "audio" / name), 0u) << name;
  for (const char* name : {"voice_0002.wav", "voice_0004.wav"})
    EXPECT_FALSE(std::filesystem::exists(project / "audio" / name)) << name;

  // The timeline closes up over the missing lines; the exports all ran.
  const auto timeline = read_json(project / "timeline" / "timeline.json");
  ASSERT_TRUE(timeline.is_object());
  std::vector<std::string> paths;
  for (const auto& event : timeline["events"]) paths.push_back(event["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"audio/voice_0001.wav", "audio/voice_0003.wav", "audio/voice_0005.wav"}));
  EXPECT_GT(wav_frames(project / "full_dialogue.wav"), 0u);
  EXPECT_TRUE(std::filesystem::exists(project / "timeline" / "subtitles.srt"));
  EXPECT_TRUE(std::filesystem::exists(project / "timeline" / "timeline.fcpxml"));

  const std::string run_log = read_file(project / "run.log");
  for (const char* text : {"Good morning.", "Here!"})
    EXPECT_NE(run_log.find(fmt::format("台詞欠落: cast=留学生 text=\"{}\" reason=合成失敗: ", text)), std::string::npos)
        << text << "\n"
        << run_log;
  EXPECT_NE(run_log.find("--- 失敗: lesson — " + summary + " ---"), std::string::npos) << run_log;
  EXPECT_EQ(voicevox.requests().size(), 2u + 2u * 3u);  // /version, /speakers, then two per line
}

}  // namespace
}  // namespace krn::e2e
