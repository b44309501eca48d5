/*
 * Checks how tarsel_paths chooses the data directory from XDG_DATA_HOME and HOME, creates the
 * plugin directory below it and finds the directory of the running program. Tests steer the lookup
 * with ScopedEnv and read back what was logged through dlog, which the fixture sends to a file.
 * getWritableDirectory keeps its first answer, success or failure, and getPluginDirectory relies
 * on it, so a changed environment has no effect until the cache is reset.
 */
#include "tarsel_paths.h"

#include <limits.h>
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
    ASSERT_TRUE(dlog.open(logDir_ / "plugin.log"));
  }
  // The log is closed before logDir_ is destroyed. The cache is reset again so that a path into
  // this test's data_ doesn't reach later tests in the process.
  void TearDown() override {
    (void)dlog.close();
    tarsel_paths::resetWritableDirectoryCacheForTesting();
  }
  // dlog messages without the "file, function (line): " part.
  std::vector<std::string> logged() const {
    // Reads the file afresh on each call while dlog is still open, so it sees the messages written
    // up to now.
    return codeMessages(readFile(logDir_ / "plugin.log"));
  }
  // Kept apart from data_, so the log file doesn't show up in the data home under test.
  TempDir logDir_;
  TempDir data_;
};

// An absolute XDG_DATA_HOME is taken as it is; a relative or empty one is ignored in favour of
// HOME plus "/.local/share". HOME must be absolute too, so "rel" with "home" fails and leaves the
// output alone. The rows need no cache reset in between because getPlatformWritableDirectory looks
// at the environment each time.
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
    std::string out = "unchanged";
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

// The data home itself must already exist; just the "Tarsel/Plugin" part is created. The output
// holds the path that was tried even though the call fails.
TEST_F(PathsTest, PluginDirectoryFailsWhenDataHomeIsMissing) {
  const std::string missing = data_ / "not-there";
  ScopedEnv xdg("XDG_DATA_HOME", missing);
  std::string dir = "stale";
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  EXPECT_EQ(dir, missing + "/Tarsel/Plugin");
  EXPECT_FALSE(osutil::pathExists(missing));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "getPluginDirectory: Plugin directory \"" + dir +
                              "\" does not exist, will create it.",
                          "getPluginDirectory: Plugin directory tree parent \"" + missing +
                              "\" does not exist, returning failure."}));
}

TEST_F(PathsTest, PluginDirectoryFailsWhenItCannotBeCreated) {
  // Tarsel is a file: the directory under it can't be made.
  ASSERT_TRUE(testsupport::writeFile(data_ / "Tarsel", "x"));
  ScopedEnv xdg("XDG_DATA_HOME", data_.path());
  std::string dir;
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(dir));
  // The first message is the "will create it" line, logged before the attempt.
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged()[1], "getPluginDirectory: Unable to create plugin directory.");
}

TEST_F(PathsTest, FailedLookupIsCachedAndLoggedEveryTime) {
  std::string out = "unchanged";
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(tarsel_paths::getWritableDirectory(out));
  }
  ScopedEnv xdg("XDG_DATA_HOME", data_.path());  // would succeed now, but is not looked up
  EXPECT_FALSE(tarsel_paths::getWritableDirectory(out));
  EXPECT_FALSE(tarsel_paths::getPluginDirectory(out));
  EXPECT_EQ(out, "unchanged");
  // One message for each of the three calls; the third comes from the lookup inside
  // getPluginDirectory.
  EXPECT_EQ(logged(), std::vector<std::string>(3, "getWritableDirectory: Failed to find directory."));
}

TEST_F(PathsTest, SuccessfulLookupIsCached) {
  std::string first;
  {
    ScopedEnv xdg("XDG_DATA_HOME", data_.path());
    ASSERT_TRUE(tarsel_paths::getWritableDirectory(first));
  }
  // The variable now names another directory, but the cached answer must win.
  ScopedEnv xdg("XDG_DATA_HOME", std::string("/elsewhere"));
  std::string second;
  ASSERT_TRUE(tarsel_paths::getWritableDirectory(second));
  EXPECT_EQ(second, data_.path());
  EXPECT_EQ(first, data_.path());
}

TEST_F(PathsTest, IncludedComponentsDirectoryHoldsTheExecutable) {
  char exe[PATH_MAX];
  // readlink doesn't add a terminating null, so the string below is built from the returned length
  // n.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string head;
  std::string tail;
  osutil::splitPath(std::string(exe, static_cast<size_t>(n)), head, tail);
  std::string dir;
  ASSERT_TRUE(tarsel_paths::getIncludedComponentsDirectory(dir));
  EXPECT_EQ(dir, head);
  // Ties the test to the name of its own program: renaming that target means changing this string.
  EXPECT_EQ(tail, "tarsellib_util_test");
}

// Targets of up to 1023 bytes are accepted and 1024 is refused. readlink doesn't report that it
// cut a target short, so one that reaches the limit can't be told from a longer one.
TEST_F(PathsTest, ExecutableDirectoryRejectsUnreadableAndOverlongLinks) {
  const std::string dirPart = "/" + std::string(200, 'd');
  // Builds an absolute path of exactly the given length. For 1023, five directory parts of 201
  // bytes make 1005, then '/' and 17 x's bring it to 1023. The "- 2" leaves room for that '/' and
  // at least one more character.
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
      ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
      // Guards the two boundary rows: a wrong length from targetOfLength would make them test
      // something else. For other names the size is compared with itself and passes.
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
      // splitPath gives an empty head for "/prog", but the directory of a program in the root must
      // come out as "/".
      EXPECT_EQ(out, head.empty() ? "/" : head);
    } else {
      EXPECT_EQ(out, "./");
    }
  }
}

}  // namespace
