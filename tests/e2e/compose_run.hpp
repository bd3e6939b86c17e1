#pragma once

// A compose project of one picture, and runs of the built program's
// compose on it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "e2e_support.hpp"

namespace krn::e2e {

inline void make_sound(const std::filesystem::path& wav, int seconds) {
  run_media_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", fmt::format("sine=duration={}", seconds), "-ac", "2",
                  wav.string()});
}

// A project of one picture over `seconds` of sound, with an earlier video.
// Ten minutes of sound at full size take ffmpeg far longer than a test waits.
inline void make_project(const std::filesystem::path& project, int seconds) {
  std::filesystem::create_directories(project / "timeline");
  make_sound(project / "full_dialogue.wav", seconds);
  run_media_tool({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1",
                  (project / "bg.png").string()});
  write_file(project / "timeline" / "subtitles.srt", "");
  write_file(project / "scene_map.json", R"({"default_image": "bg.png"})");
  write_file(project / "output.mp4", "the earlier video");
}

inline std::string found_on_path(const std::string& name) {
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0)
      return std::filesystem::path(dir) / name;
  }
  return name;
}

// A project folder of one picture with an earlier video, and a TMPDIR of
// the test's own, for compose runs of the built program.
class ComposeRun : public ::testing::Test {
 protected:
  ComposeRun() { std::filesystem::create_directories(tmp_); }

  // compose of the project; `tag` names its captured streams.
  std::unique_ptr<Process> start(const std::string& tag = "run", Process::Environment env = {}) {
    env["TMPDIR"] = tmp_.string();
    return std::make_unique<Process>(std::vector<std::string>{KRN_EXE, "compose", project_.string()}, env, dir_.path(),
                                     Process::Streams{"/dev/null", dir_ / (tag + ".out"), dir_ / (tag + ".err")});
  }
  // One whose PATH finds the programs in `bin` first.
  std::unique_ptr<Process> start_with(const std::filesystem::path& bin) {
    return start("run", {{"PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "")}});
  }

  TempDir dir_;
  const std::filesystem::path project_ = dir_ / "project";
  const std::filesystem::path tmp_ = dir_ / "tmp";
};

}  // namespace krn::e2e
