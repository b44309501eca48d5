/*
 * Checks the path, directory and file helpers of osutil against exact results. The first tests
 * work on strings alone, mostly as tables of inputs and expected outputs, with SCOPED_TRACE naming
 * the row that failed. The later ones use the OsUtilFsTest fixture and check what the helpers
 * leave on disk inside a temporary directory. Outputs are often preset to "stale" or share a
 * variable with the input, which exposes a helper that appends, leaves its output unset or
 * overwrites its input too early.
 */
#include "osutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A '/' goes in unless the left part already ends with one; the right part isn't looked at, so "a"
// and "/b" give "a//b". The longer forms match joining pairwise from the left: "a" and "" give
// "a/", then "c" gives "a/c".
TEST(OsUtilTest, ConcatPath) {
  struct Case {
    std::vector<std::string> parts;
    const char* expected;
  } const cases[] = {
      {{"", "b"}, "/b"},
      {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a//b"},
      {{"a", "b"}, "a/b"},
      {{"/", "b"}, "/b"},
      {{"a", "b", "c"}, "a/b/c"},
      {{"/x/", "Tarsel", "Plugin"}, "/x/Tarsel/Plugin"},
      {{"a", "", "c", "d"}, "a/c/d"},
      {{"", "", "c"}, "/c"},
      {{"a/", "b/", "c/", "d"}, "a/b/c/d"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const auto& p = cases[i].parts;
    std::string out = "stale";
    // The number of parts picks the overload. A row that has neither two nor three is read as
    // four, so it must hold at least four.
    if (p.size() == 2) {
      osutil::concatPath(p[0], p[1], out);
    } else if (p.size() == 3) {
      osutil::concatPath(p[0], p[1], p[2], out);
    } else {
      osutil::concatPath(p[0], p[1], p[2], p[3], out);
    }
    EXPECT_EQ(out, cases[i].expected);
  }
  std::string same = "a";
  osutil::concatPath(same, same, same);  // out may be an input
  EXPECT_EQ(same, "a/a");
}

// The cut is at the last '/', and the tail is what follows it. Slashes left at the end of the head
// are dropped, unless the head is nothing but slashes: "a///" gives "a", while "///" gives "//".
TEST(OsUtilTest, SplitPath) {
  struct Case {
    const char* path;
    const char* head;
    const char* tail;
  } const cases[] = {
      {"/a/b", "/a", "b"}, {"/a", "", "a"},     {"//a", "/", "a"},   {"a//b", "a", "b"},
      {"a/b/", "a/b", ""}, {"a", "", "a"},      {"", "", ""},        {"/", "", ""},
      {"///", "//", ""},   {"a///", "a", ""},   {"/a//b/c", "/a//b", "c"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << cases[i].path << "\"");
    std::string head = "stale";
    std::string tail = "stale";
    osutil::splitPath(cases[i].path, head, tail);
    EXPECT_EQ(head, cases[i].head);
    EXPECT_EQ(tail, cases[i].tail);
    std::string inPlace = cases[i].path;  // head may be the input itself
    osutil::splitPath(inPlace, inPlace, tail);
    EXPECT_EQ(inPlace, cases[i].head);
  }
}

// "C:" is an ordinary part of a name here: the drive is cleared and the whole path goes to rest.
TEST(OsUtilTest, SplitDriveHasNoDrives) {
  std::string drive = "x";
  std::string rest;
  osutil::splitDrive("C:/a", drive, rest);
  EXPECT_EQ(drive, "");
  EXPECT_EQ(rest, "C:/a");
}

// The leading '/' is dropped too, so "/a/b" and "a/b" normalize alike. A ".." removes the
// component before it and is kept when none is left: in "a/b/../../../c" two of them use up b and
// a, and the third stays, giving "../c". An empty result becomes ".".
TEST(OsUtilTest, NormPath) {
  struct Case {
    const char* path;
    const char* expected;
  } const cases[] = {
      {"/Users/x/../y/./z/", "Users/y/z"},
      {"a//b", "a/b"},
      {"../a/../b", "../b"},
      {"a/../..", ".."},
      {"/", "."},
      {"", "."},
      {"/a/b", "a/b"},
      {"./.", "."},
      {"../../a", "../../a"},
      {"a/b/../../../c", "../c"},
      {"///a///b///", "a/b"},
      {"a/./../b", "b"},
      {"...", "..."},
      {"A/b", "A/b"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << cases[i].path << "\"");
    std::string out = cases[i].path;  // out may be the input
    osutil::normPath(out, out);
    EXPECT_EQ(out, cases[i].expected);
  }
  // Case is kept: the result must equal the input, not a lowercased form.
  std::string same;
  osutil::normPathCase("A/B", same);
  EXPECT_EQ(same, "A/B");
}

// The results match comparing normPath forms by whole components, so "a/bc" isn't under "a/b". A
// leading '/' makes no difference, as the "a/b" row shows. Both "/" and "" normalize to ".", and
// in that form "a" doesn't lie below them.
TEST(OsUtilTest, PathIsUnder) {
  struct Case {
    const char* path;
    const char* base;
    bool expected;
  } const cases[] = {
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a/b", "/a/b", true},
      {"/A/b", "/a", false},
      {"/", "/", true},
      {"/a", "/", false},
      {"/a/b/../../c", "/a", false},
      {"/a/b/./c/", "a/b", true},
      {"/a/b", "/a/b/c", false},
      {"/a/../../a/b", "/a", false},  // ../a/b keeps its ".."
      {"", "", true},
      {"x", "", false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << cases[i].path << "\" under \""
                                    << cases[i].base << "\"");
    EXPECT_EQ(osutil::pathIsUnder(cases[i].path, cases[i].base), cases[i].expected);
  }
}

// Just a leading '/' counts; "~" isn't expanded.
TEST(OsUtilTest, PathIsAbsolute) {
  EXPECT_TRUE(osutil::pathIsAbsolute("/"));
  EXPECT_TRUE(osutil::pathIsAbsolute("/a"));
  EXPECT_FALSE(osutil::pathIsAbsolute(""));
  EXPECT_FALSE(osutil::pathIsAbsolute("a/b"));
  EXPECT_FALSE(osutil::pathIsAbsolute("~/a"));
}

TEST(OsUtilTest, GetLastErrorNamesErrno) {
  // ENOENT is 2 on Linux. The text carries the number, not the strerror message.
  errno = ENOENT;
  EXPECT_EQ(osutil::getLastError(), "errno 2");
}

// gtest builds a new fixture object for each test, so names such as "file" or "tree" don't clash
// between tests.
class OsUtilFsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Changes the working directory for one test and restores it.
class ScopedChdir {
 public:
  // With a null buffer getcwd allocates the result itself, so the destructor has to free it.
  explicit ScopedChdir(const std::string& to) : old_(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(to.c_str()), 0);
  }
  ~ScopedChdir() {
    EXPECT_EQ(chdir(old_), 0);
    free(old_);
  }

 private:
  char* old_;
};

TEST_F(OsUtilFsTest, MakeDirsCreatesMissingParentsOwnerOnly) {
  const std::string deep = dir_ / "a/b/c";
  ASSERT_TRUE(osutil::makeDirs(deep));
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st;
    ASSERT_EQ(stat((dir_ / sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask leaves out the file type bits. Parents made on the way must have the same 0700 as
    // the last directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(osutil::makeDirs(deep));  // already there
  // A trailing '/' names the same directory as its head, which is made first.
  EXPECT_TRUE(osutil::makeDirs(dir_ / "x//y/"));
  EXPECT_TRUE(osutil::pathIsDir(dir_ / "x/y"));
  EXPECT_TRUE(osutil::makeDirs(dir_ / "p/q//"));
  EXPECT_TRUE(osutil::pathIsDir(dir_ / "p/q"));
}

TEST_F(OsUtilFsTest, MakeDirsOnFilesAndRelativePaths) {
  ASSERT_TRUE(writeFile(dir_ / "file", "x"));
  EXPECT_TRUE(osutil::makeDirs(dir_ / "file"));  // exists: true, though not a directory
  EXPECT_FALSE(osutil::makeDirs(dir_ / "file/sub"));
  EXPECT_FALSE(osutil::makeDirs(dir_ / "file/sub/deeper"));

  // Relative paths now resolve inside dir_. As a local, cd is destroyed before the fixture, so the
  // process has left the temporary directory by the time dir_ goes.
  ScopedChdir cd(dir_.path());
  EXPECT_TRUE(osutil::makeDirs("single"));  // empty head: just this directory
  EXPECT_TRUE(osutil::pathIsDir(dir_ / "single"));
  EXPECT_TRUE(osutil::makeDirs("rel/nested"));
  EXPECT_TRUE(osutil::pathIsDir(dir_ / "rel/nested"));
}

TEST_F(OsUtilFsTest, ExistsAndIsDirFollowLinks) {
  ASSERT_TRUE(osutil::makeDirs(dir_ / "d"));
  ASSERT_TRUE(writeFile(dir_ / "f", "x"));
  ASSERT_EQ(symlink((dir_ / "d").c_str(), (dir_ / "link-d").c_str()), 0);
  // The link itself is there but its target isn't, so following it must report that nothing
  // exists.
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists;
    bool isDir;
  } const cases[] = {
      {"d", true, true},         {"f", true, false},         {"link-d", true, true},
      {"dangling", false, false}, {"missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osutil::pathExists(dir_ / c.name), c.exists);
    EXPECT_EQ(osutil::pathIsDir(dir_ / c.name), c.isDir);
  }
}

// The link to elsewhere must be unlinked, not entered, or keep.txt would be lost. The dangling
// link checks the other side: pathExists gives false for it, yet it has to be removed or its
// directory would not be empty.
TEST_F(OsUtilFsTest, DeleteTreeRemovesLinksNotTheirTargets) {
  TempDir elsewhere;
  ASSERT_TRUE(writeFile(elsewhere / "keep.txt", "keep"));
  ASSERT_TRUE(osutil::makeDirs(dir_ / "tree/sub/deeper"));
  ASSERT_TRUE(writeFile(dir_ / "tree/a.txt", "a"));
  ASSERT_TRUE(writeFile(dir_ / "tree/sub/deeper/b.txt", "b"));
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir_ / "tree/sub/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir_ / "tree/dangling").c_str()), 0);

  EXPECT_TRUE(osutil::deleteTree(dir_ / "tree"));
  EXPECT_FALSE(osutil::pathExists(dir_ / "tree"));
  EXPECT_EQ(readFile(elsewhere / "keep.txt"), "keep");
}

TEST_F(OsUtilFsTest, DeleteTreeOnFileAndMissingPath) {
  ASSERT_TRUE(writeFile(dir_ / "plain", "x"));
  EXPECT_TRUE(osutil::deleteTree(dir_ / "plain"));
  EXPECT_FALSE(osutil::pathExists(dir_ / "plain"));
  EXPECT_FALSE(osutil::deleteTree(dir_ / "missing"));
}

TEST_F(OsUtilFsTest, DeleteFileDirAndRename) {
  ASSERT_TRUE(writeFile(dir_ / "from", "new"));
  ASSERT_TRUE(writeFile(dir_ / "to", "old"));
  EXPECT_TRUE(osutil::rename(dir_ / "from", dir_ / "to"));  // replaces the target
  EXPECT_EQ(readFile(dir_ / "to"), "new");
  // The first rename took "from" away, so this one has no source.
  EXPECT_FALSE(osutil::rename(dir_ / "from", dir_ / "again"));

  ASSERT_TRUE(osutil::makeDirs(dir_ / "full/x"));
  EXPECT_FALSE(osutil::deleteDir(dir_ / "full"));  // not empty
  EXPECT_TRUE(osutil::deleteDir(dir_ / "full/x"));
  EXPECT_TRUE(osutil::deleteDir(dir_ / "full"));
  // "full" is already gone here, so this checks a missing path, not a directory.
  EXPECT_FALSE(osutil::deleteFile(dir_ / "full"));
  EXPECT_TRUE(osutil::deleteFile(dir_ / "to"));
}

TEST_F(OsUtilFsTest, ListDirGivesNamesWithoutDots) {
  ASSERT_TRUE(writeFile(dir_ / "one", "1"));
  ASSERT_TRUE(osutil::makeDirs(dir_ / "two"));
  ASSERT_TRUE(writeFile(dir_ / ".hidden", "h"));
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(osutil::listDir(dir_.path(), names));
  // The directory gives its entries in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "two"}));

  // On failure the vector keeps its old contents, whether the path is missing or a plain file. On
  // success, above, the old "stale" entry is replaced.
  std::vector<std::string> untouched = {"keep"};
  EXPECT_FALSE(osutil::listDir(dir_ / "missing", untouched));
  EXPECT_FALSE(osutil::listDir(dir_ / "one", untouched));
  EXPECT_EQ(untouched, std::vector<std::string>{"keep"});
}

}  // namespace
