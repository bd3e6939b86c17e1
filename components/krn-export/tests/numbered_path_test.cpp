/*
 * Checks that numbered_path puts a suffix between a path's stem and its extension, over a table of
 * edge cases: hidden files, trailing dots, trailing separators, paths with no file name, non-ASCII
 * names and a byte that is not valid text. An empty suffix must give back each path unchanged,
 * even the ones that the suffixed form rewrites.
 */
#include "krn/export/numbered_path.hpp"

#include <gtest/gtest.h>

namespace krn::exporter {
namespace {

TEST(NumberedPath, SuffixGoesBetweenStemAndExtension) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"out/audio/voice_0001.wav", "out/audio/voice_0001_1.wav"},
      {"archive.tar.gz", "archive.tar_1.gz"},
      {".hidden", ".hidden_1"},
      {"dir/.hidden", "dir/.hidden_1"},
      {"noext", "noext_1"},
      {"name.", "name_1."},
      {"...", ".._1."},
      {"full_dialogue.wav", "full_dialogue_1.wav"},
      {"/abs/timeline/subtitles.srt", "/abs/timeline/subtitles_1.srt"},
      {"./timeline.json", "./timeline_1.json"},
      {"dir/file.wav/", "dir/file_1.wav"},  // a trailing separator still names the file
      {"dir/file.wav/.", "dir/file_1.wav"},
      {"dir/..", "dir/_1"},  // no file name: empty stem
      {"..", "_1"},
      {"/", "_1"},
      {"", "_1"},
      {"音声/台詞.wav", "音声/台詞_1.wav"},
      {"bad\xFF.wav", "bad\xEF\xBF\xBD_1.wav"},  // not representable as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(numbered_path(c.path, "_1").native(), c.expected);
  }
  // The suffix goes in as given, whatever its length.
  EXPECT_EQ(numbered_path("a/voice_0002.wav", "_100").native(), "a/voice_0002_100.wav");
}

TEST(NumberedPath, EmptySuffixKeepsThePath) {
  // These paths include ones that "_1" rewrote above (the trailing slash, the invalid byte), to
  // show that an empty suffix skips all normalisation.
  for (const char* path : {"out/audio/voice_0001.wav", "name.", "dir/file.wav/", "..", "", "bad\xFF.wav"})
    EXPECT_EQ(numbered_path(path, "").native(), path);
}

}  // namespace
}  // namespace krn::exporter
