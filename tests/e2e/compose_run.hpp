#pragma once

// compose runs of the built program on a project of one picture, and
// ffmpeg and ffprobe wrappers that stand in for slow disks.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The child of `parent` whose command name is `name`, once it runs.
inline std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::istringstream children(read_file(fmt::format("/proc/{}/task/{}/children", parent, parent)));
  for (pid_t child; children >> child;) {
    if (read_file(fmt::format("/proc/{}/comm", child)) == name + "\n") return child;
  }
  return std::nullopt;
}

inline std::vector<std::string> names_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename());
  return names;
}
// The hidden files of a folder, and all that TMPDIR holds.
inline std::vector<std::string> hidden_files(const std::filesystem::path& folder) {
  return names_of(files_matching(folder, "."));
}
inline std::vector<std::string> all_files(const std::filesystem::path& folder) {
  return names_of(files_matching(folder, ""));
}

inline std::string found_on_path(const std::string& name) {
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0)
      return std::filesystem::path(dir) / name;
  }
  return name;
}

// A folder with an ffprobe that stops, as a slow disk would, when it is
// asked the question in `waits_on`: it writes its pid to `pid_file` and
// waits, for ever or for `answers_after` seconds before it answers. Every
// other question goes to the real ffprobe.
inline std::filesystem::path waiting_ffprobe(const std::filesystem::path& folder, const std::string& waits_on,
                                             const std::filesystem::path& pid_file,
                                             std::optional<int> answers_after = std::nullopt) {
  std::filesystem::create_directories(folder);
  const std::string wait = answers_after ? fmt::format("sleep {}", *answers_after) : "exec sleep 600";
  write_file(folder / "ffprobe", fmt::format("#!/bin/sh\n"
                                             "case \"$*\" in *{}*) echo $$ > '{}.new'; mv '{}.new' '{}'; {} ;; esac\n"
                                             "exec '{}' \"$@\"\n",
                                             waits_on, pid_file.string(), pid_file.string(), pid_file.string(), wait,
                                             found_on_path("ffprobe")));
  std::filesystem::permissions(folder / "ffprobe", std::filesystem::perms::owner_all);
  return folder;
}

// A project folder of one picture with an earlier video, and a TMPDIR of
// the test's own, for compose runs of the built program.
class ComposeRun : public ::testing::Test {
 protected:
  ComposeRun() { std::filesystem::create_directories(tmp_); }

  // compose of the project with `options`; `tag` names its captured streams.
  std::unique_ptr<Process> start(const std::string& tag = "run", Process::Environment env = {},
                                 const std::vector<std::string>& options = {}) {
    env["TMPDIR"] = tmp_.string();
    std::vector<std::string> args{KRN_EXE, "compose", project_.string()};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Process>(args, env, dir_.path(),
                                     Process::Streams{"/dev/null", dir_ / (tag + ".out"), dir_ / (tag + ".err")});
  }
  // One whose PATH finds the programs in `bin` first.
  std::unique_ptr<Process> start_with(const std::filesystem::path& bin, const std::vector<std::string>& options = {}) {
    return start("run", {{"PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "")}}, options);
  }

  // The pid that the waiting ffprobe reported, once it waits.
  std::optional<pid_t> waiting_probe(Process& compose) {
    test::eventually([&] { return test::read_number_file(probe_pid_).has_value() || !compose.running(); }, 60s);
    auto pid = test::read_number_file(probe_pid_);
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
  // The ffmpeg that compose started, once it runs.
  std::optional<pid_t> running_ffmpeg(Process& compose) {
    std::optional<pid_t> ffmpeg;
    test::eventually([&] { return (ffmpeg = child_named(compose.pid(), "ffmpeg")).has_value() || !compose.running(); },
                     60s);
    return ffmpeg;
  }

  // A compose that got the signal while `child` ran: it ended with the
  // interruption error, and neither the child nor a file it made is left.
  void expect_interrupted(Process& compose, pid_t child) {
    EXPECT_EQ(compose.wait(30s), 1) << compose.err();
    EXPECT_THAT(compose.err(), ::testing::HasSubstr("Error: ユーザーにより中断されました\n"));
    EXPECT_EQ(compose.out(), "");
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); }, 5s));
    EXPECT_EQ(read_file(project_ / "output.mp4"), "the earlier video");
    EXPECT_THAT(hidden_files(project_), ::testing::IsEmpty());
    EXPECT_THAT(all_files(tmp_), ::testing::IsEmpty());
    if (test::process_alive(child)) ::kill(child, SIGKILL);
  }
  // A killed compose whose `child` must go with it.
  void expect_killed_with(Process& compose, pid_t child) {
    EXPECT_EQ(compose.wait(30s), 128 + SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); }, 5s)) << "it runs on for nobody";
    EXPECT_EQ(read_file(project_ / "output.mp4"), "the earlier video");
    if (test::process_alive(child)) ::kill(child, SIGKILL);
  }

  TempDir dir_;
  const std::filesystem::path project_ = dir_ / "project";
  const std::filesystem::path tmp_ = dir_ / "tmp";
  const std::filesystem::path probe_pid_ = dir_ / "probe.pid";
};

}  // namespace krn::e2e
