/*
 * Tests collect_scripts, which turns command-line paths into a list of canonical script paths. A
 * folder contributes its own .txt files and a file contributes itself, and a path already taken is
 * skipped, so each script appears once at its first position. A missing path or an empty result
 * fails the whole collection. resolve_script_path is the per-path step that canonicalises a path
 * and records it, and resolve_config_path picks the configuration file.
 */
#include "pipeline/scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace krn::app {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using ::testing::HasSubstr;

class Collect : public ::testing::Test {
 protected:
  // Creates an empty file at the relative path, making its parent folders first.
  fs::path file(const std::string& relative) {
    auto path = dir_ / relative;
    fs::create_directories(path.parent_path());
    test::write_file(path, "");
    return path;
  }
  fs::path canon(const std::string& relative) { return fs::canonical(dir_ / relative); }

  test::TempDir dir_;
};

TEST_F(Collect, FolderGivesItsTxtFilesInByteOrder) {
  // Only direct entries count: the .txt match ignores case, while sub/inner.txt, the folder d.txt,
  // the dot-file .txt and x.txt.bak are left out. Sorting compares bytes, so Z comes before a, a10
  // before a2, and the name with high bytes comes last. The dangling link is skipped without
  // failing the collection.
  for (const char* name : {"b.txt", "a.TXT", "c.md", "notes", ".txt", "Z.Txt", "a10.txt", "a2.txt", "x.txt.bak",
                           "\xc3\xa9.txt", "sub/inner.txt"})
    file(std::string("s/") + name);
  fs::create_directories(dir_ / "s" / "d.txt");
  fs::create_symlink(dir_ / "s" / "b.txt", dir_ / "s" / "link.txt");
  fs::create_symlink(dir_ / "nowhere", dir_ / "s" / "dangling.txt");

  auto scripts = collect_scripts(Paths{dir_ / "s"});
  ASSERT_TRUE(scripts) << scripts.error().one_line();
  // link.txt resolves to b.txt, which is already taken.
  EXPECT_EQ(*scripts, (Paths{canon("s/Z.Txt"), canon("s/a.TXT"), canon("s/a10.txt"), canon("s/a2.txt"),
                             canon("s/b.txt"), canon("s/\xc3\xa9.txt")}));
}

TEST_F(Collect, EveryFileOnceAtItsFirstPosition) {
  file("s/a.txt");
  file("s/b.txt");
  fs::create_directories(dir_ / "other");
  // Names b.txt again through other/..; canonical paths make it match the first argument, so it is
  // dropped.
  const fs::path spelled_again = dir_ / "other" / ".." / "s" / "b.txt";
  auto scripts = collect_scripts(Paths{dir_ / "s" / "b.txt", dir_ / "s", spelled_again});
  ASSERT_TRUE(scripts);
  EXPECT_EQ(*scripts, (Paths{canon("s/b.txt"), canon("s/a.txt")}));
}

TEST_F(Collect, FileArgumentOfAnyNameAndRelativePaths) {
  file("s/script.md");
  auto scripts = collect_scripts(Paths{"script.md"});
  EXPECT_FALSE(scripts);  // relative to the working directory, which is elsewhere
  auto cwd = fs::current_path();
  fs::current_path(dir_ / "s");
  scripts = collect_scripts(Paths{"script.md"});
  fs::current_path(cwd);
  ASSERT_TRUE(scripts) << scripts.error().one_line();
  EXPECT_EQ(*scripts, (Paths{canon("s/script.md")}));
}

TEST_F(Collect, Failures) {
  file("s/a.txt");
  fs::create_directories(dir_ / "empty");
  file("empty/readme.md");

  auto none = collect_scripts(Paths{dir_ / "empty"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error("処理対象の台本が見つかりません（.txt が 0 件）"));

  const fs::path missing = dir_ / "missing.txt";
  // One missing path fails everything, even with valid paths around it.
  auto not_found = collect_scripts(Paths{dir_ / "s" / "a.txt", missing, dir_ / "s"});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), Error("台本パスが見つかりません: " + missing.string()));

  // /dev/null exists but is neither a folder nor a regular file, and it is reported as not found.
  EXPECT_EQ(collect_scripts(Paths{"/dev/null"}).error().message(), "台本パスが見つかりません: /dev/null");
}

TEST_F(Collect, UnreadableFolder) {
  // Root ignores the permission bits, so the refusal cannot be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("locked/a.txt");
  fs::permissions(dir_ / "locked", fs::perms::none);
  auto scripts = collect_scripts(Paths{dir_ / "locked"});
  // Permissions are restored before asserting, so the temporary folder can still be removed if the
  // test fails.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(scripts);
  EXPECT_EQ(scripts.error().message(), "フォルダを読めません: " + (dir_ / "locked").string());
  EXPECT_THAT(scripts.error().one_line(), HasSubstr("(os error 13)"));
}

TEST_F(Collect, CanonicalisationFailure) {
  std::set<fs::path> taken;
  Paths scripts;
  const fs::path gone = dir_ / "gone.txt";
  // resolve_script_path canonicalises before recording, so a path that does not exist fails with
  // errno 2.
  auto added = resolve_script_path(gone, taken, scripts);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "パスを解決できません: " + gone.string());
  EXPECT_THAT(added.error().one_line(), HasSubstr("(os error 2)"));
}

TEST(ConfigPath, ChosenInOrder) {
  // An explicit path is used as given. Otherwise config.toml sits beside the executable, or in the
  // working folder when the executable has no folder part or is unknown.
  EXPECT_EQ(resolve_config_path(fs::path("rel/c.toml"), fs::path("/opt/tools/kestrune")), "rel/c.toml");
  EXPECT_EQ(resolve_config_path(std::nullopt, fs::path("/opt/tools/kestrune")), "/opt/tools/config.toml");
  EXPECT_EQ(resolve_config_path(std::nullopt, fs::path("kestrune")), "config.toml");
  EXPECT_EQ(resolve_config_path(std::nullopt, std::nullopt), "config.toml");
}

}  // namespace
}  // namespace krn::app
