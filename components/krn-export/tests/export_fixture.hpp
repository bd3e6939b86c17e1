#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krn/core/log.hpp"
#include "krn/core/timeline.hpp"
#include "wav_fixture.hpp"

extern char** environ;

// Helpers of the export tests: log capture, golden files, outside readers and
// the sample timeline that the golden files are made from.
namespace krn::exporter::testing {

namespace fs = std::filesystem;
using core::EventType;
using core::TimelineEvent;

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturedLog : public log::Subscriber {
 public:
  CapturedLog() = default;
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({event.level, std::string(event.target), std::string(event.message)});
  }
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Every message, each prefixed with its level's initial (E, W, I, ...).
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      static const char initials[] = "?EWIDT";
      out.push_back(std::string(1, initials[static_cast<int>(line.level)]) + " " + line.message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Installs a capture for the scope of one test.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<CapturedLog>()) { log::set_subscriber(log_); }
  ~LogCapture() { log::set_subscriber(nullptr); }
  CapturedLog& operator*() { return *log_; }
  CapturedLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CapturedLog> log_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Compares with tests/golden/<name>; KRN_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  fs::path golden = fs::path(KRN_SOURCE_DIR) / "components/krn-export/tests/golden" / name;
  const char* update = std::getenv("KRN_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") test::write_file(golden, actual);
  EXPECT_EQ(actual, read_file(golden)) << "golden file " << golden;
}

struct ToolRun {
  int status = -1;  // the exit code, -1 when the program could not run
  std::string output;
};

// Runs a program found on PATH with the arguments and collects its standard output.
inline ToolRun run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ToolRun run;
  if (rc == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(got));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return run;
}

inline test::WavLayout wav_layout(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits = 16) {
  test::WavLayout layout;
  layout.channels = channels;
  layout.sample_rate = sample_rate;
  layout.bits = bits;
  return layout;
}

inline TimelineEvent audio_event(fs::path path, double start_ms, double duration_ms, std::string text,
                                 std::string display_text, std::string cast) {
  core::Timeline timeline;
  timeline.push_audio(std::move(path), duration_ms, start_ms, std::move(text), std::move(display_text),
                      std::move(cast));
  return timeline.events.front();
}

inline TimelineEvent marker_event(EventType type, double start_ms, std::optional<fs::path> path = {},
                                  std::optional<std::string> name = {}) {
  core::Timeline timeline;
  timeline.cursor_ms = start_ms;
  switch (type) {
    case EventType::BgmStart:
      timeline.push_bgm_start(path.value_or(""));
      break;
    case EventType::BgmStop:
      timeline.push_bgm_stop();
      break;
    case EventType::Se:
      timeline.push_se(path.value_or(""));
      break;
    case EventType::Paragraph:
      timeline.push_paragraph(std::move(name));
      break;
    case EventType::Audio:
      break;
  }
  return timeline.events.front();
}

// A small project: a named paragraph marker at position 0, music that changes
// with a crossfade and stops, a simultaneous pair, an effect whose file is
// missing, a line with a negative start, one at 100 hours, and names with
// & and ". Media files live in <root>/assets, outside the project folder.
struct SampleProject {
  explicit SampleProject(const fs::path& root) : root(root), project(root / "project"), assets(root / "assets") {
    fs::create_directories(project / "audio");
    fs::create_directories(assets);
    std::vector<std::int32_t> one_second(2 * 48000, 1000);
    test::write_file(assets / "A&B \"theme\".wav", test::pcm_wav(wav_layout(2, 48000), one_second));
    std::vector<std::int32_t> half_second(12000, 1000);
    test::write_file(assets / "chime.wav", test::pcm_wav(wav_layout(1, 24000), half_second));

    events = {
        marker_event(EventType::Paragraph, 0.0, {}, "導入"),
        marker_event(EventType::BgmStart, 0.0, assets / "A&B \"theme\".wav"),
        audio_event(project / "audio/voice_0001.wav", 0.0, 1500.0, "こんにちは", "こんにちは。", "A&B"),
        audio_event(project / "audio/voice_0002.wav", 2000.0, 1000.0, "せーの", "せーの!", "太郎"),
        audio_event(project / "audio/voice_0003.wav", 2000.0, 1250.5, "せーの\t\\", "せーの?", "\"花子\""),
        marker_event(EventType::Se, 3250.5, assets / "missing.wav"),
        marker_event(EventType::Se, 3250.5, assets / "chime.wav"),
        marker_event(EventType::BgmStart, 3700.0, fs::path("..\\music\\bgm2.wav")),
        audio_event(project / "audio/voice_0004.wav", -250.0, 500.0, "えっ", "えっ", "太郎"),
        marker_event(EventType::Paragraph, 4200.0),
        marker_event(EventType::BgmStop, 6000.0),
        marker_event(EventType::BgmStop, 6000.0),
        audio_event(project / "audio/voice_0005.wav", 360000000.0, 1000.0, "おわり", "おわり", "A&B"),
    };
  }

  // The output with the machine's folder names replaced by placeholders.
  std::string placeholders(std::string text) const {
    text = replace_all(std::move(text), fs::canonical(root).string(), "{root}");
    return replace_all(std::move(text), root.string(), "{root}");
  }

  fs::path root;
  fs::path project;
  fs::path assets;
  std::vector<TimelineEvent> events;
};

}  // namespace krn::exporter::testing
