// A whole generate run of a two-character script against a fake VOICEVOX-style
// engine process: every output file, the timeline's timing and what the
// engine was asked.
#include <algorithm>

#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

constexpr const char* kScript = R"(@cast
太郎:話者A:ノーマル,voicevox,speedScale=1.2,pan=-10

花子:話者B:ノーマル,voicevox,pan=10

@pause
sentence 400
cast 250
paragraph 1000

@scene 居間 room_size=0.4
朝の居間。
@script
#paragraph 始まり
太郎: おはよう。
太郎(speedScale=0.3): 今日はいい'天気|てんき'だね。
#pause 700
花子: そうね、散歩に行きましょう。
花子(delay=-150): 賛成。
2
太郎: いいね。
花子(delay=200): 行こう！
太郎: 出発だ。
花子: はーい。
)";

struct Line {
  const char* role;
  const char* speech;   // what the engine hears
  const char* display;  // what the subtitles show
  double speed_scale;   // cast value plus line value
};

const Line kLines[] = {
    {"太郎", "おはよう。", "おはよう。", 1.2},
    {"太郎", "今日はいいてんきだね。", "今日はいい天気だね。", 1.5},
    {"花子", "そうね、散歩に行きましょう。", "そうね、散歩に行きましょう。", 1.0},
    {"花子", "賛成。", "賛成。", 1.0},
    {"太郎", "いいね。", "いいね。", 1.2},
    {"花子", "行こう！", "行こう！", 1.0},
    {"太郎", "出発だ。", "出発だ。", 1.2},
    {"花子", "はーい。", "はーい。", 1.0},
};
constexpr std::size_t kLineCount = std::size(kLines);

std::string voice_name(std::size_t i) { return fmt::format("voice_{:04}.wav", i + 1); }

TEST(GenerateRun, TwoCharacterScriptProducesEveryOutput) {
  Workspace work;
  FakeEngineProcess engine("voicevox", work / "engine");
  ASSERT_TRUE(engine.ready());
  auto spec = work.spec();
  spec.voicevox.url = engine.url();
  work.write_config(spec);
  work.script("morning.txt", kScript);

  auto run = work.run({"scripts/morning.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("=== バッチ完了: 成功 1 / 失敗 0 (合計 1) ==="), std::string::npos) << run.err;

  const auto project = work / "scripts" / "morning";
  const auto audio_dir = project / "audio";

  // One processed voice per line, 48 kHz stereo; no raw file left behind.
  std::vector<double> duration(kLineCount);
  for (std::size_t i = 0; i < kLineCount; ++i) {
    auto header = audio::read_wav_header(audio_dir / voice_name(i));
    ASSERT_TRUE(header) << voice_name(i);
    EXPECT_EQ(header->channels, 2);
    EXPECT_EQ(header->sample_rate, 48000u);
    const std::size_t frames = wav_frames(audio_dir / voice_name(i));
    ASSERT_GT(frames, 0u) << voice_name(i);
    duration[i] = static_cast<double>(frames) / 48000.0 * 1000.0;
  }
  EXPECT_FALSE(std::filesystem::exists(audio_dir / voice_name(kLineCount)));
  EXPECT_TRUE(files_matching(audio_dir, "voice_0001_raw").empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(audio_dir), std::filesystem::directory_iterator{}),
            static_cast<std::ptrdiff_t>(kLineCount));

  // Starts by the cursor rules: a paragraph and a pause move the cursor; a
  // line moves it by its length plus the cast pause when the role changed,
  // else the sentence pause; a delay moves only the line's own start; a group
  // starts together and ends at its latest member, then the role chain restarts.
  std::vector<double> start(kLineCount);
  double cursor = 1000;  // the paragraph at 0
  start[0] = cursor;
  cursor += duration[0] + 400;
  start[1] = cursor;
  cursor += duration[1] + 400;
  cursor += 700;
  start[2] = cursor;
  cursor += duration[2] + 250;
  start[3] = cursor - 150;
  cursor += duration[3] + 400;
  const double base = cursor;
  start[4] = base;
  start[5] = base + 200;
  cursor = base + std::max(duration[4], 200 + duration[5]) + 400;
  start[6] = cursor;
  cursor += duration[6] + 400;
  start[7] = cursor;

  const auto timeline = read_json(project / "timeline" / "timeline.json");
  ASSERT_TRUE(timeline.is_object()) << read_file(project / "timeline" / "timeline.json");
  const auto& events = timeline["events"];
  ASSERT_EQ(events.size(), kLineCount + 1);
  EXPECT_EQ(events[0]["event_type"], "paragraph");
  EXPECT_EQ(events[0]["name"], "始まり");
  EXPECT_EQ(events[0]["start_ms"].get<double>(), 0.0);
  for (std::size_t i = 0; i < kLineCount; ++i) {
    SCOPED_TRACE(voice_name(i));
    const auto& event = events[i + 1];
    EXPECT_EQ(event["event_type"], "audio");
    EXPECT_EQ(event["path"], "audio/" + voice_name(i));
    EXPECT_EQ(event["cast"], kLines[i].role);
    EXPECT_EQ(event["text"], kLines[i].speech);
    EXPECT_EQ(event["display_text"], kLines[i].display);
    EXPECT_NEAR(event["duration_ms"].get<double>(), duration[i], 1e-6);
    EXPECT_NEAR(event["start_ms"].get<double>(), start[i], 1e-6);
  }

  // The engine got each line once, with the cast's speedScale plus the line's.
  std::map<std::string, std::vector<double>> speed_by_text;
  for (const auto& request : engine.requests()) {
    if (request.path != "/synthesis") continue;
    auto query = nlohmann::json::parse(request.body, nullptr, false);
    ASSERT_TRUE(query.is_object()) << request.body;
    speed_by_text[query["kana"].get<std::string>()].push_back(query["speedScale"].get<double>());
  }
  ASSERT_EQ(speed_by_text.size(), kLineCount);
  for (const auto& line : kLines) {
    SCOPED_TRACE(line.speech);
    ASSERT_EQ(speed_by_text[line.speech].size(), 1u);
    EXPECT_NEAR(speed_by_text[line.speech][0], line.speed_scale, 1e-9);
  }

  // The mix holds every voice at its start.
  std::size_t mix_end = 0;
  for (std::size_t i = 0; i < kLineCount; ++i)
    mix_end =
        std::max(mix_end, static_cast<std::size_t>(start[i] / 1000 * 48000) + wav_frames(audio_dir / voice_name(i)));
  auto mix = audio::read_wav(project / "full_dialogue.wav");
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->header.channels, 2);
  EXPECT_EQ(mix->header.sample_rate, 48000u);
  EXPECT_EQ(mix->header.bits_per_sample, 16);
  EXPECT_NEAR(static_cast<double>(mix->samples.size() / 2), static_cast<double>(mix_end), 1.0);
  EXPECT_TRUE(std::any_of(mix->samples.begin(), mix->samples.end(), [](float s) { return s != 0.0f; }));

  // Subtitles: the paragraph marker, then every line's display text in order.
  const std::string srt = read_file(project / "timeline" / "subtitles.srt");
  std::size_t at = srt.find("[PARAGRAPH 始まり]");
  EXPECT_NE(at, std::string::npos) << srt;
  for (const auto& line : kLines) {
    at = srt.find(line.display, at);
    EXPECT_NE(at, std::string::npos) << line.display << "\n" << srt;
  }
  std::size_t cues = 0;
  for (std::size_t p = srt.find(" --> "); p != std::string::npos; p = srt.find(" --> ", p + 1)) ++cues;
  EXPECT_EQ(cues, kLineCount + 1);

  const std::string fcpxml = read_file(project / "timeline" / "timeline.fcpxml");
  EXPECT_NE(fcpxml.find("<fcpxml"), std::string::npos);
  for (std::size_t i = 0; i < kLineCount; ++i) EXPECT_NE(fcpxml.find(voice_name(i)), std::string::npos) << i;

  // run.log holds this project's lines from its start to its end.
  const std::string run_log = read_file(project / "run.log");
  for (const char* expected : {"--- Project: morning ---", "Phase1完了: 8 件の speech アイテムを登録しました。",
                               "Phase2完了: 全音声の合成・処理が終わりました。（失敗 0 件）",
                               "--- Timeline Build: 居間 ---", "--- Export Finished: ", "--- 完了: morning ---"})
    EXPECT_NE(run_log.find(expected), std::string::npos) << expected << "\n" << run_log;
  EXPECT_EQ(run_log.find("--- 失敗"), std::string::npos) << run_log;
  EXPECT_TRUE(files_matching(project, ".krn_generation").empty());
}

}  // namespace
}  // namespace krn::e2e
