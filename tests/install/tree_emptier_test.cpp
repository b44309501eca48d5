// tree_emptier::unlinkFiles on real trees: every file below the root goes, on several threads,
// the directories stay for the caller's removal, and links planted in the tree are removed as
// links, never followed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ScopedFd.h"
#include "TreeEmptier.h"
#include "install_test_support.h"

using install_test::exists;
using install_test::listNames;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Counts the processors this process may run on, not those installed. A failed call counts as one,
// so the test is then skipped.
bool severalProcessors() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

// Files left below dir, directories not counted.
int filesBelow(const std::string& dir) {
  int files = 0;
  for (const std::string& name : listNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // With lstat a link counts as one file, even a link to a directory, so the count stays inside
    // the tree.
    if (::lstat(path.c_str(), &st) != 0) continue;
    files += S_ISDIR(st.st_mode) ? filesBelow(path) : 1;
  }
  return files;
}

TEST(TreeEmptier, EveryFileGoesTheDirectoriesStayAndLinksAreNotFollowed) {
  if (!severalProcessors()) GTEST_SKIP() << "one processor: the removal's own walk does it all";
  TempDir dir;
  const std::string outside = dir / "outside", tree = dir / "tree";
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
  ASSERT_TRUE(writeFile(outside + "/keep.txt", "keep"));
  ASSERT_TRUE(writeFile(outside + "/hard.txt", "keep too"));
  for (int i = 0; i < 300; ++i) {
    const std::string sub = tree + "/d" + std::to_string(i % 12) + "/s" + std::to_string(i % 5);
    ASSERT_TRUE(writeFile(sub + "/f" + std::to_string(i), std::string(100 + i, 'x')));
  }
  ASSERT_TRUE(writeFile(tree + "/top.txt", "top"));
  // The links need the loop's directories: i = 0, 1 and 2 made d0, d1/s1 and d2.
  ASSERT_EQ(0, ::symlink(outside.c_str(), (tree + "/d0/to-outside").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/keep.txt").c_str(), (tree + "/d1/s1/to-file").c_str()));
  ASSERT_EQ(0, ::link((outside + "/hard.txt").c_str(), (tree + "/d2/hard").c_str()));

  const ScopedFd root(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  tree_emptier::unlinkFiles(root.get());

  EXPECT_EQ(0, filesBelow(tree));
  EXPECT_TRUE(exists(tree + "/d11/s4"));
  EXPECT_EQ("keep", readFile(outside + "/keep.txt"));
  // The planted hard link shares its inode with hard.txt, so emptying the file instead of
  // unlinking the name would show here.
  EXPECT_EQ("keep too", readFile(outside + "/hard.txt"));
  EXPECT_EQ(2u, listNames(outside).size());
}

}  // namespace
