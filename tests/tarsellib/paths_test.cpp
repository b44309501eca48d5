/*
 * Tests how the data, plug-in and executable directories are found. An absolute XDG_DATA_HOME is
 * used first, then .local/share below an absolute HOME. The lookup's result, good or bad, is
 * cached for the process, so the fixture resets the cache around each test, and a test sets its
 * environment before the first lookup. Results are checked through the return value, the output
 * string, the log lines and, where no data directory can be had, standard error.
 */
#include "tarsel_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Log.h"
#include "osutil.h"
#include "test_support.h"

using tarsel_test::codeMessages;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Routes dlog to a file of the test for its lifetime and starts with a fresh directory cache.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    // A failed assertion in SetUp keeps the test body from running, so no test compares against a
    // log that was never opened.
    ASSERT_TRUE(dlog.open(logDir_ / "plugin.log"));
  }
  void TearDown() override {
    (void)dlog.close();
    // The cached path may lie below data_, which is removed along with the fixture; a later test
    // mustn't be given it.
    tarsel_paths::resetWritableDirectoryCacheForTesting();
  }
  // dlog messages without the "file, function (line): " part.
  std::vector<std::string> logged() const {
    return codeMessages(readFile(logDir_ / "plugin.log"));
  }
  // Kept apart from data_, so that logging still works where the data home under test is missing
  // or can't be made.
  TempDir logDir_;
  TempDir data_;
};

TEST_F(PathsTest, ApplicationSupportDirectoryFollowsXdgRule) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    bool ok;
    const char* expected;
  } const cases[] = {
      {std::string("/data/x"), std::string("/home/u"), true, "/data/x"},
      {std::string("relative/x"), std::string("/home/u"), true, "/home/u/.local/share"},
      {std::string(""), std::string("/home/u"), true, "/home/u/.local/share"},
      {std::nullopt, std::string("/home/u/"), true, "/home/u/.local/share"},
      {std::nullopt, std::string("/"), true, "/.local/share"},
      {std::string("rel"), std::string("home"), false, "unchanged"},
      {std::nullopt, std::nullopt, false, "unchanged"},
      {std::nullopt, std::string(""), false, "unchanged"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    ScopedEnv xdg("XDG_DATA_HOME", cases[i].xdg);
    ScopedEnv home("HOME", cases[i].home);
    // The marker shows that a failed lookup leaves the caller's string alone.
    std::string out = "unchanged";
    // This call follows the environment each time, so the loop needs no cache reset. For example,
    // "relative/x" isn't absolute and is passed over, and HOME "/home/u/" gives
    // "/home/u/.local/share" without a doubled slash.
    EXPECT_EQ(tarsel_paths::getPlatformWritableDirectory(out), cases[i].ok);
    EXPECT_EQ(out, cases[i].expected);
  }
}

TEST_F(PathsTest, PluginDirectoryIsCreatedUnderDataHome) {
  ScopedEnv xdg("XDG_DATA_HOME", data_.path());
  std::string dir;
  ASSERT_TRUE(tarsel_paths::getPluginDirectory(dir));
  EXPECT_EQ(dir, data_ / "Tarsel/Plugin");
  EXPECT_TRUE(osutil::pathIsDir(dir));
  EXPECT_EQ(logged(), std::vector<std::string>{"getPluginDirectory: Plugin directory \"" + dir +
                                               "\" does not exist, will create it."});
  std::string again;
  ASSERT_TRUE(tarsel_paths::getPluginDirectory(again));  // exists now: nothing more logged
  EXPECT_EQ(again, dir);
  EXPECT_EQ(logged().size(), 1u);
}

// A fresh account has no data directory yet: it is made, owner only, by the XDG rule.
TEST_F(PathsTest, MissingDataHomeIsCreatedOwnerOnly) {
  struct Case {
    const char* xdg;   // below data_, or null: HOME is used
    const char* home;  // below data_
    const char* made;  // the data directory, below data_
  } const cases[] = {
      {"not-there/deeper", "home", "not-there/deeper"},
      {nullptr, "fresh-home", "fresh-home/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    // Otherwise the second case would be given the first one's directory from the cache.
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    // The home itself has to exist, since a missing one is never made up; only the directories
    // below it are left to the code under test.
    ASSERT_EQ(0, ::mkdir((data_ / c.home).c_str(), 0755));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(data_ / c.xdg)
                                          : std::nullopt);
    ScopedEnv home("HOME", data_ / c.home);
    std::string dir;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tarsel_paths::getPluginDirectory(dir));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The / binds tighter than the +, so made is joined to the temporary path first and the rest
    // is appended.
    EXPECT_EQ(dir, data_ / c.made + "/Tarsel/Plugin");
    EXPECT_TRUE(osutil::pathIsDir(dir));
    struct stat st;
    ASSERT_EQ(0, ::stat((data_ / c.made).c_str(), &st));
    // The mask drops the file type bits. Access for group or others, such as 0755, would fail
    // here.
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
}

// Where the data directory cannot be made, the log cannot be either: standard error says why,
// once, and the plug-in's own lines are as before.
TEST_F(PathsTest, DataHomeThatCannotBeMadeIsReportedOnStandardError) {
  // A regular file used as a parent makes mkdir fail with ENOTDIR, the "Not a directory" expected
  // below.
  ASSERT_TRUE(testsupport::writeFile(data_ / "file", "x"));
  const std::string missing = data_ / "file/share";
  ScopedEnv xdg("XDG_DATA_HOME", missing);
  std::string dir = "stale";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  EXPECT_EQ("Tarsel: unable to create the data directory " + missing + ": Not a directory\n",
            testing::internal::GetCapturedStderr());
  // The path is handed out even though the call failed, replacing "stale". Only a failed data home
  // lookup leaves the string unchanged.
  EXPECT_EQ(dir, missing + "/Tarsel/Plugin");
  const std::vector<std::string> once = {
      "getPluginDirectory: Plugin directory \"" + dir + "\" does not exist, will create it.",
      "getPluginDirectory: Plugin directory tree parent \"" + missing +
          "\" does not exist, returning failure."};
  std::vector<std::string> twice = once;
  // Copies from once because a vector's insert must not be given a range of the same vector.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(logged(), twice);
}

// A home directory that does not exist is not made up.
TEST_F(PathsTest, MissingHomeIsNotCreated) {
  const std::string home = data_ / "no-home";
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv homeEnv("HOME", home);
  std::string dir;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  EXPECT_EQ("Tarsel: unable to create the data directory " + home +
                "/.local/share: the home directory " + home + " does not exist\n",
            testing::internal::GetCapturedStderr());
  EXPECT_FALSE(osutil::pathExists(home));
}

TEST_F(PathsTest, PluginDirectoryFailsWhenItCannotBeCreated) {
  // Tarsel is a file: the directory under it can't be made.
  ASSERT_TRUE(testsupport::writeFile(data_ / "Tarsel", "x"));
  ScopedEnv xdg("XDG_DATA_HOME", data_.path());
  std::string dir;
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  // Has to stop the test on a mismatch, as the next line indexes the second entry.
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged()[1], "getPluginDirectory: Unable to create plugin directory.");
}

TEST_F(PathsTest, FailedLookupIsCachedAndLoggedEveryTime) {
  std::string out = "unchanged";
  {
    // Both variables are restored at the end of this block, before XDG_DATA_HOME is set to a
    // usable directory.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tarsel_paths::getWritableDirectory(out));
    EXPECT_EQ("Tarsel: no data directory: neither XDG_DATA_HOME nor HOME is an absolute path.\n",
              testing::internal::GetCapturedStderr());
  }
  ScopedEnv xdg("XDG_DATA_HOME", data_.path());  // would succeed now, but is not looked up
  EXPECT_FALSE(tarsel_paths::getWritableDirectory(out));
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(out));
  EXPECT_EQ(out, "unchanged");
  // Two direct calls and the one made through getPluginDirectory give three equal lines: the
  // failure is cached, its log line isn't suppressed.
  EXPECT_EQ(logged(), std::vector<std::string>(3, "getWritableDirectory: Failed to find directory."));
}

TEST_F(PathsTest, SuccessfulLookupIsCached) {
  std::string first;
  {
    ScopedEnv xdg("XDG_DATA_HOME", data_.path());
    ASSERT_TRUE(tarsel_paths::getWritableDirectory(first));
  }
  // An absolute path, so a fresh lookup would accept it; getting data_ back proves that the cache
  // answered.
  ScopedEnv xdg("XDG_DATA_HOME", std::string("/elsewhere"));
  std::string second;
  ASSERT_TRUE(tarsel_paths::getWritableDirectory(second));
  EXPECT_EQ(second, data_.path());
  EXPECT_EQ(first, data_.path());
}

TEST_F(PathsTest, IncludedComponentsDirectoryHoldsTheExecutable) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string head;
  std::string tail;
  // readlink writes no terminating zero, so the string is built from the returned length.
  osutil::splitPath(std::string(exe, static_cast<size_t>(n)), head, tail);
  std::string dir;
  ASSERT_TRUE(tarsel_paths::getIncludedComponentsDirectory(dir));
  EXPECT_EQ(dir, head);
  // Ties the test to its executable's name: renaming the test program means changing this too.
  EXPECT_EQ(tail, "tarsellib_util_test");
}

TEST_F(PathsTest, ExecutableDirectoryRejectsUnreadableAndOverlongLinks) {
  const std::string dirPart = "/" + std::string(200, 'd');
  // Builds an absolute path of exactly the given length from parts of 201 characters and a last
  // name of x's. For 1023 the loop stops at 5 * 201 = 1005, then a slash and 17 x's make 1023. The
  // loop's bound leaves room for at least two x's.
  auto targetOfLength = [&](size_t length) {
    std::string target;
    while (target.size() + dirPart.size() < length - 2) {
      target += dirPart;
    }
    target += "/" + std::string(length - target.size() - 1, 'x');
    return target;
  };
  struct Case {
    const char* name;
    std::string target;  // empty: no link at all
    bool ok;
  } const cases[] = {
      {"missing", "", false},
      {"exe-in-root", "/prog", true},
      {"fits-1023", targetOfLength(1023), true},
      {"too-long-1024", targetOfLength(1024), false},
      {"too-long-1100", targetOfLength(1100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = data_ / c.name;
    if (!c.target.empty()) {
      // The targets don't exist, which is fine: a link stores its text unchecked, and the lookup
      // is expected to succeed on that text alone.
      ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
      // Checks the helper at the two lengths on either side of the limit; for the other names the
      // size is compared with itself.
      ASSERT_EQ(c.target.size(), std::string(c.name).find("1023") != std::string::npos ? 1023u
                                 : std::string(c.name).find("1024") != std::string::npos ? 1024u
                                 : c.target.size());
    }
    std::string out = "./";
    EXPECT_EQ(tarsel_paths::platform::executableDirectory(link.c_str(), out), c.ok);
    if (c.ok) {
      std::string head;
      std::string tail;
      osutil::splitPath(c.target, head, tail);
      // A program directly in the root may leave splitPath without a head, but the directory
      // expected is "/".
      EXPECT_EQ(out, head.empty() ? "/" : head);
    } else {
      EXPECT_EQ(out, "./");
    }
  }
}

}  // namespace
