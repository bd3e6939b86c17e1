/*
 * Checks that the private runtime folder depends only on the effective user id, unless a test
 * names an absolute folder of its own. It also checks that open_private_folder makes that folder
 * for its owner alone and refuses one that group or others can write, a symlink or a folder owned
 * by someone else. Lock and token files made inside it refuse a link at their name and get owner
 * read and write only. The fixture records each environment variable before its first change and
 * restores it in TearDown.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include "krn/platform/lifetime_token.hpp"
#include "krn/platform/paths.hpp"
#include "krn/platform/startup_lock.hpp"

namespace krn::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolder : public ::testing::Test {
 protected:
  // Each touched variable goes back to its value from before the test: set again if it had one,
  // removed if it was absent.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Sets (value) or removes (none) a variable until the test ends.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the original; a later call would otherwise save a
    // test value, and TearDown would restore that instead.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  const test::TempDir temp_{"krn_private"};
  const fs::path dir_ = temp_.path();
  // Variable name mapped to its value before the test touched it; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs from cron or ssh see other variables than a desktop session: they must
// still meet at the same files.
TEST_F(PrivateFolder, TheUserAloneDecidesTheFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> runtime, app_data, state, home, tmp;
  };
  // The cases run from every variable set to none set, and all must give the same folder.
  const Case cases[] = {
      {"desktop session", "/run/user/7", "/data", "/state", "/home/u", "/var/tmp/u"},
      {"relative runtime folder", "run", "/data", std::nullopt, "/home/u", std::nullopt},
      {"cron", std::nullopt, std::nullopt, std::nullopt, "/home/u", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Removed first, so an override in the caller's environment cannot decide the folder.
  set_env("KRN_TEST_PRIVATE_FOLDER", std::nullopt);
  // Built from the effective user id alone, e.g. euid 1000 gives /tmp/kestrune-1000.
  const fs::path expected = "/tmp/kestrune-" + std::to_string(::geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_env("XDG_RUNTIME_DIR", c.runtime);
    set_env("LOCALAPPDATA", c.app_data);
    set_env("XDG_STATE_HOME", c.state);
    set_env("HOME", c.home);
    set_env("TMPDIR", c.tmp);
    EXPECT_EQ(private_runtime_folder(), expected);
  }
  // Tests name a folder of their own; a relative one counts as none.
  set_env("KRN_TEST_PRIVATE_FOLDER", (dir_ / "mine").string());
  EXPECT_EQ(private_runtime_folder(), dir_ / "mine");
  // A relative override is ignored and the result falls back to the uid folder.
  set_env("KRN_TEST_PRIVATE_FOLDER", "mine");
  EXPECT_EQ(private_runtime_folder(), expected);
}

TEST_F(PrivateFolder, CreatedForTheUserAloneAndRefusedWhenOthersCouldWrite) {
  using Kind = PrivateFolderError::Kind;
  const auto made = dir_ / "parent" / "kestrune";
  // The parent folder does not exist yet, so the call must create it as well.
  ASSERT_TRUE(open_private_folder(made));
  // Exactly owner read, write and search, nothing for group or others.
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(open_private_folder(made));  // an existing one is fine

  struct Case {
    const char* what;
    fs::perms perms;
    std::optional<Kind> refused;
  };
  // Read and search for others are accepted; only group or others write permission is refused.
  const Case cases[] = {
      {"read by others", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, std::nullopt},
      {"group-writable", fs::perms::owner_all | fs::perms::group_write, Kind::open_to_others},
      {"world-writable", fs::perms::all, Kind::open_to_others},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(made, c.perms);
    auto opened = open_private_folder(made);
    EXPECT_EQ(opened.has_value(), !c.refused);
    // The kind is checked only for the cases that expect a refusal.
    if (!opened && c.refused) {
      EXPECT_EQ(opened.error().kind, *c.refused);
    }
  }

  // A link planted in place of the folder is not followed.
  fs::permissions(made, fs::perms::owner_all);
  // The link points at a valid private folder, so the refusal comes from the link itself and not
  // its target.
  fs::create_directory_symlink(made, dir_ / "link");
  auto linked = open_private_folder(dir_ / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::os);
  EXPECT_EQ(linked.error().error, ENOTDIR);  // O_DIRECTORY meets the link itself

  // Only a privileged test run can hand a folder to another user.
  if (::chown(made.c_str(), 65534, 65534) == 0) {
    // Reached only when chown succeeded; in other runs the not_owned case goes unchecked.
    auto foreign = open_private_folder(made);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, Kind::not_owned);
  }
}

TEST_F(PrivateFolder, LockAndTokenRefuseALinkAtTheirName) {
  auto folder = open_private_folder(dir_ / "kestrune");
  ASSERT_TRUE(folder);
  const auto target = dir_ / "target";
  // Both names link to a target that does not exist, so a call that followed the link would create
  // it.
  fs::create_symlink(target, dir_ / "kestrune" / "engine.lock");
  fs::create_symlink(target, dir_ / "kestrune" / "engine.token");

  LockAttempt lock = try_exclusive_lock(folder->get(), "engine.lock");
  EXPECT_EQ(lock.status, LockAttempt::Status::failed);
  EXPECT_EQ(lock.error, (OsError{ELOOP, "open"}));
  auto token = hold_lifetime_token(folder->get(), "engine.token");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), (OsError{ELOOP, "open"}));
  // The target is still absent, so neither the lock nor the token wrote through the link.
  EXPECT_FALSE(fs::exists(target));

  // Fresh files are the user's alone.
  ASSERT_EQ(try_exclusive_lock(folder->get(), "fresh.lock").status, LockAttempt::Status::acquired);
  ASSERT_TRUE(hold_lifetime_token(folder->get(), "fresh.token"));
  // Both fresh files must be exactly owner read and write.
  for (const char* name : {"fresh.lock", "fresh.token"})
    EXPECT_EQ(fs::status(dir_ / "kestrune" / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
}

}  // namespace
}  // namespace krn::platform
