/*
 * Offers header-only test helpers. They run external tools to completion through the platform
 * child-process layer, make media with ffmpeg's lavfi sources, write plain files and executable
 * shell scripts, and provide a TempDir fixture. The fixture owns a fresh folder, and set_env
 * records each variable's first value before changing it, so TearDown can put PATH, TMPDIR and any
 * other changed variable back.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/platform/child_process.hpp"
#include "temp_dir.hpp"

namespace krn::video::testing {

// Runs a helper program to the end; its standard output when it succeeded.
inline std::optional<std::string> run_tool(const std::vector<std::string>& args) {
  // Returns nullopt when the child cannot be started.
  auto child = platform::spawn_child(args, {.quiet = true, .capture_stdout = true});
  if (!child) return std::nullopt;
  std::string out;
  bool open = true;
  while (open) {
    // drain_stdout appends whatever output is ready. It gives nullopt on a read error, which ends
    // the loop, and otherwise whether the pipe is still open.
    auto more = platform::drain_stdout(*child, out);
    if (!more) break;
    open = *more;
    // Polling the pipe: a short pause between reads.
    struct timespec pause = {0, 2'000'000};
    if (open) nanosleep(&pause, nullptr);
  }
  // The child is reaped even after a read error. A non-zero exit discards the collected output and
  // returns nullopt.
  platform::close_stdout(*child);
  auto exit = platform::wait_child(*child);
  if (!exit || !exit->success()) return std::nullopt;
  return out;
}

inline void make_media(const std::vector<std::string>& source, const std::filesystem::path& path) {
  // -nostdin keeps ffmpeg from reading the terminal, and -y overwrites an existing file.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y"};
  args.insert(args.end(), source.begin(), source.end());
  args.push_back(path.string());
  std::filesystem::create_directories(path.parent_path());
  // Because this is an ASSERT inside a helper, a failure returns only from make_media. The calling
  // test continues unless it checks for fatal failures.
  ASSERT_TRUE(run_tool(args)) << "could not make " << path;
}

inline void make_wav(const std::filesystem::path& path, double seconds) {
  // std::to_string writes six decimals. The 16 kHz rate is what fixes the AAC frame tolerance the
  // tests use.
  make_media(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-ac", "2"},
      path);
}

inline void make_png(const std::filesystem::path& path, const std::string& colour, const std::string& size) {
  // -frames:v 1 writes one still picture of the given colour and size.
  make_media({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size, "-frames:v", "1"}, path);
}

inline void make_clip(const std::filesystem::path& path, double seconds) {
  make_media({"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p"},
             path);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // owner_all gives the owner read, write and execute permission, so the script can be run
  // directly.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A fresh folder for the test, and PATH and TMPDIR as they were once the test ends.
class TempDir : public ::testing::Test {
 protected:
  // Variables that did not exist before the test are removed rather than set to empty.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // PATH for the rest of the test.
  void set_path(const std::string& value) { set_env("PATH", value); }
  // Gives the value from before the test's first change, or an empty string if PATH was unset.
  std::string original_path() const {
    auto saved = saved_.find("PATH");
    if (saved != saved_.end()) return saved->second.value_or("");
    return getenv("PATH") ? getenv("PATH") : "";
  }

  // The temporary folder for the rest of the test: a fresh one inside the test's folder.
  std::filesystem::path own_tmpdir() {
    std::filesystem::path folder = dir_ / "tmpdir";
    std::filesystem::create_directories(folder);
    set_env("TMPDIR", folder.string());
    return folder;
  }

  void set_env(const std::string& name, const std::string& value) {
    // Only the first change records the old value, so later calls do not overwrite the true
    // original.
    if (!saved_.contains(name)) {
      const char* was = getenv(name.c_str());
      saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

  // temp_ is declared before dir_, so it is built first and dir_ can copy its path.
  const krn::test::TempDir temp_{"krn-video"};
  const std::filesystem::path dir_ = temp_.path();
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace krn::video::testing
