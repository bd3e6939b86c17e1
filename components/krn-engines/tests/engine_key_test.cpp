/*
 * Checks how engine keys are built from an engine name and a URL, and where the startup lock and
 * token files for a key are placed.
 */
#include "krn/engines/engine_key.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "krn/engines/engine_process.hpp"
#include "krn/engines/lock.hpp"
#include "krn/platform/paths.hpp"

namespace krn::engines {
namespace {

TEST(EngineKey, PortOrTheWholeUrl) {
  struct Case {
    const char* name;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"voicevox", "http://127.0.0.1:50021", "voicevox_50021"},
      {"aivis", "http://localhost:10101/", "aivis_10101"},
      {"xtts", "http://[::1]:8020", "xtts_8020"},
      {"xtts", "http://[::1]:8020/api/v2", "xtts_8020"},
      {"voicevox", "http://localhost", "voicevox_http___localhost"},
      {"voicevox", "http://localhost:", "voicevox_http___localhost_"},
      {"voicevox", "http://localhost:abc", "voicevox_http___localhost_abc"},
      {"voicevox", "", "voicevox_"},
      {"my engine", "http://h:1", "my_engine_1"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_key(c.name, c.url), c.key) << c.url;
}

// Only ASCII letters and digits survive; every other character becomes a single underscore,
// whatever its UTF-8 byte length.
TEST(EngineKey, SanitizeTurnsEachCharacterIntoOneUnderscore) {
  EXPECT_EQ(sanitize_key_part("AZaz09"), "AZaz09");
  EXPECT_EQ(sanitize_key_part("a-b.c/d"), "a_b_c_d");
  EXPECT_EQ(sanitize_key_part("声é🎵x"), "___x");  // 3-, 2- and 4-byte characters
  EXPECT_EQ(sanitize_key_part(""), "");
}

// Both files are named kestrune_engine_<key> in the private runtime folder and differ only in
// extension.
TEST(EngineKey, LockAndTokenFilesInTheUsersPrivateFolder) {
  auto folder = platform::private_runtime_folder();
  EXPECT_EQ(startup_lock_path("voicevox_50021"), folder / "kestrune_engine_voicevox_50021.lock");
  EXPECT_EQ(engine_token_path("voicevox_50021"), folder / "kestrune_engine_voicevox_50021.token");
}

}  // namespace
}  // namespace krn::engines
