// The README's first project, examples/first, run as the guide tells a new
// user to run it: from inside its folder, with -c config.toml, against the
// stand-in engine started as the guide says. Only the engine's address in a
// copy of config.toml changes: the one the engine prints.
#include <algorithm>
#include <regex>
#include <set>

#include "e2e_support.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuideUrl = "url = \"http://127.0.0.1:50021\"";

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).generic_string());
  return out;
}

// The stand-in engine as a user starts it, but on a free port: its address
// comes from the line it prints once it listens.
class GuideEngine {
 public:
  explicit GuideEngine(const fs::path& dir)
      : out_(dir / "engine.out"),
        process_({KRN_FAKE_ENGINE, "--kind", "voicevox", "--port", "0"}, {}, dir, out_, dir / "engine.err") {
    const std::regex line("listening on (http://127\\.0\\.0\\.1:[1-9][0-9]*)\n");
    test::eventually(
        [&] {
          std::smatch match;
          const std::string out = read_file(out_);
          if (std::regex_match(out, match, line)) url_ = match[1];
          return !url_.empty() || !process_.running();
        },
        30s);
  }
  ~GuideEngine() {
    process_.signal(SIGINT);  // Ctrl+C, as the guide ends it
    process_.wait(30s);
  }

  const std::string& url() const { return url_; }
  std::string out() const { return read_file(out_); }

 private:
  fs::path out_;
  Process process_;
  std::string url_;
};

class FirstProject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(engine_.url().empty()) << "the engine printed no address: " << engine_.out();
    fs::copy(fs::path(KRN_SOURCE_DIR) / "examples" / "first", folder_, fs::copy_options::recursive);
    // Outputs of a run made inside the source tree are not part of the example.
    fs::remove_all(folder_ / "first");
    std::string config = read_file(folder_ / "config.toml");
    const auto at = config.find(kGuideUrl);
    ASSERT_NE(at, std::string::npos) << "config.toml no longer names the engine the guide describes";
    ASSERT_EQ(config.find(kGuideUrl, at + 1), std::string::npos);
    config.replace(at, std::string_view(kGuideUrl).size(), "url = " + toml_string(engine_.url()));
    write_file(folder_ / "config.toml", config);
  }

  struct Finished {
    std::optional<int> status;
    std::string out, err;
  };
  Finished run(const std::vector<std::string>& args, const std::string& tag) const {
    std::vector<std::string> argv{KRN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Environment env{
        {"LOCALAPPDATA", (work_ / "state").string()}, {"NO_COLOR", "1"}, {"KESTRUNE_LOG", std::nullopt}};
    Process process(argv, env, folder_, work_ / (tag + ".out"), work_ / (tag + ".err"));
    auto status = process.wait(120s);
    return {status, process.out(), process.err()};
  }
  Finished generate() const { return run({"-c", "config.toml", "first.txt"}, "generate"); }

  TempDir work_;
  GuideEngine engine_{work_.path()};
  fs::path folder_ = work_ / "myfirst";
};

TEST_F(FirstProject, RunsAndFillsTheProjectFolderAsTheGuideShows) {
  auto run = generate();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("成功 1 / 失敗 0"), std::string::npos) << run.err;

  const auto project = folder_ / "first";
  EXPECT_EQ(files_under(project),
            (std::set<std::string>{"audio/voice_0001.wav", "audio/voice_0002.wav", "audio/voice_0003.wav",
                                   "audio/voice_0004.wav", "full_dialogue.wav", "run.log", "timeline/subtitles.srt",
                                   "timeline/timeline.fcpxml", "timeline/timeline.json"}));
  for (const char* voice : {"voice_0001.wav", "voice_0002.wav", "voice_0003.wav", "voice_0004.wav"})
    EXPECT_GT(wav_frames(project / "audio" / voice), 0u) << voice;
  EXPECT_GT(wav_frames(project / "full_dialogue.wav"), 0u);

  // Every cue of the script reaches the timeline: both roles, the pause, the
  // paragraph, the SE and the BGM.
  auto timeline = read_json(project / "timeline" / "timeline.json");
  std::vector<std::string> kinds;
  for (const auto& event : timeline["events"]) kinds.push_back(event.value("event_type", ""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"bgm_start", "audio", "audio", "paragraph", "se", "audio", "audio", "bgm_stop"}));
  std::set<std::string> roles;
  for (const auto& event : timeline["events"])
    if (event.contains("cast")) roles.insert(event["cast"].get<std::string>());
  EXPECT_EQ(roles.size(), 2u);

  const std::string srt = read_file(project / "timeline" / "subtitles.srt");
  EXPECT_NE(srt.find("[PARAGRAPH 本題]"), std::string::npos) << srt;
  EXPECT_NE(srt.find("初めての台本へようこそ。"), std::string::npos) << srt;  // the ruby's base text

  // The sound folders of @asset resolve from the working folder the guide runs in.
  const std::string log = read_file(project / "run.log");
  EXPECT_NE(log.find("BGMをミックス: loop.wav"), std::string::npos) << log;
  EXPECT_NE(log.find("SEをミックス: chime.wav"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

TEST_F(FirstProject, ComposeRendersTheVideoFromTheExampleSceneMap) {
  ASSERT_EQ(generate().status, 0);

  auto run = this->run({"compose", "first", "--scene-map", "scene_map.json"}, "compose");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("動画を生成しました: first/output.mp4"), std::string::npos) << run.out;
  std::error_code ec;
  EXPECT_GT(fs::file_size(folder_ / "first" / "output.mp4", ec), 0u);
}

}  // namespace
}  // namespace krn::e2e
