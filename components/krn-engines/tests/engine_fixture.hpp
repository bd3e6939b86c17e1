/*
 * Provides helpers shared by the engine tests: a client with given time-outs, a launch description
 * for a server that already answers, a cast with a fixed role and engine, and a reader for whole
 * files.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "krn/core/script.hpp"
#include "krn/engines/http_client.hpp"
#include "krn/engines/process.hpp"

namespace krn::engines {

inline std::shared_ptr<HttpClient> test_client(std::uint64_t request_timeout_s = 30) {
  auto client = HttpClient::create(core::HttpConfig{5, request_timeout_s});
  EXPECT_TRUE(client);
  return *client;
}

// An engine whose server already answers: nothing to launch.
inline EngineLaunch launch_at(std::string name, std::string url) {
  EngineLaunch launch;
  launch.name = std::move(name);
  launch.url = std::move(url);
  // A one-second startup limit keeps a failing probe from holding up a test.
  launch.startup_timeout = std::chrono::seconds(1);
  return launch;
}

inline core::Cast cast_of(std::string speaker, core::JsonObject params = {}) {
  core::Cast cast;
  cast.role = "役";
  cast.speaker = std::move(speaker);
  cast.engine = "voicevox";
  cast.params = std::move(params);
  return cast;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Opened in binary mode, so tests can compare the first bytes of a WAV file exactly.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace krn::engines
