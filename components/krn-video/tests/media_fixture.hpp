#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krn/platform/child_process.hpp"
#include "temp_dir.hpp"

namespace krn::video::testing {

// Runs a helper program to the end; its standard output when it succeeded.
inline std::optional<std::string> run_tool(const std::vector<std::string>& args) {
  auto child = platform::spawn_child(args, {.quiet = true, .capture_stdout = true});
  if (!child) return std::nullopt;
  std::string out;
  bool open = true;
  while (open) {
    auto more = platform::drain_stdout(*child, out);
    if (!more) break;
    open = *more;
    // Polling the pipe: a short pause between reads.
    struct timespec pause = {0, 2'000'000};
    if (open) nanosleep(&pause, nullptr);
  }
  platform::close_stdout(*child);
  auto exit = platform::wait_child(*child);
  if (!exit || !exit->success()) return std::nullopt;
  return out;
}

inline void make_media(const std::vector<std::string>& source, const std::filesystem::path& path) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y"};
  args.insert(args.end(), source.begin(), source.end());
  args.push_back(path.string());
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(run_tool(args)) << "could not make " << path;
}

inline void make_wav(const std::filesystem::path& path, double seconds) {
  make_media(
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds), "-ac", "2"},
      path);
}

inline void make_png(const std::filesystem::path& path, const std::string& colour, const std::string& size) {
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
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A fresh folder for the test, and PATH as it was once the test ends.
class TempDir : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
  }

  // PATH for the rest of the test.
  void set_path(const std::string& value) {
    if (!saved_path_) saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", value.c_str(), 1);
  }
  std::string original_path() const { return saved_path_ ? *saved_path_ : (getenv("PATH") ? getenv("PATH") : ""); }

  const krn::test::TempDir temp_{"krn-video"};
  const std::filesystem::path dir_ = temp_.path();
  std::optional<std::string> saved_path_;
};

}  // namespace krn::video::testing
