// zip::unzip inflates file entries on several threads: the tree it makes and the code it
// returns are those of an extraction on one processor, for good archives and failing ones.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "install_test_support.h"
#include "zip.h"

using install_test::ZipEntry;
using testsupport::TempDir;
using testsupport::readFile;

namespace {

// Restricts this thread (and the threads it starts) to one processor while it lives.
class OneProcessor {
 public:
  OneProcessor() {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = ok_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() { (void)::sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

struct FileState {
  std::string data;
  mode_t mode;
  time_t mtime;
  bool operator==(const FileState& o) const {
    return data == o.data && mode == o.mode && mtime == o.mtime;
  }
};

// Everything below root: path -> content, mode and time (directories with empty content).
void snapshot(const std::string& root, const std::string& rel,
              std::map<std::string, FileState>& out) {
  for (const std::string& name : install_test::listNames(root + rel)) {
    const std::string path = rel + "/" + name;
    struct stat st;
    ASSERT_EQ(0, ::lstat((root + path).c_str(), &st));
    const bool dir = S_ISDIR(st.st_mode);
    out[path] = {dir ? "" : readFile(root + path), st.st_mode, dir ? 0 : st.st_mtime};
    if (dir) snapshot(root, path, out);
  }
}

std::vector<ZipEntry> manyEntries(size_t count) {
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    ZipEntry e;
    e.name = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" +
             std::to_string(i) + ".txt";
    e.data = std::string(100 + (i * 7919) % 20000, static_cast<char>('a' + i % 26));
    e.mode = (i % 2) ? 0100755 : 0100644;
    e.day = 1 + static_cast<int>(i % 28);
    e.stored = i % 5 == 0;
    entries.push_back(e);
    if (i % 40 == 0) {
      ZipEntry dir;
      dir.name = "empty" + std::to_string(i) + "/";
      dir.mode = 040755;
      entries.push_back(dir);
    }
  }
  return entries;
}

struct Outcome {
  int code = 0;
  std::map<std::string, FileState> tree;
};

Outcome extract(const std::string& archive, bool oneProcessor) {
  TempDir dest;
  Outcome outcome;
  if (oneProcessor) {
    OneProcessor pin;
    EXPECT_TRUE(pin.ok());
    outcome.code = zip::unzip(archive.c_str(), dest.path().c_str(), 0700);
  } else {
    outcome.code = zip::unzip(archive.c_str(), dest.path().c_str(), 0700);
  }
  snapshot(dest.path(), "", outcome.tree);
  return outcome;
}

TEST(UnzipParallel, SameTreeAsOnOneProcessor) {
  TempDir dir;
  const std::string archive = dir / "many.zip";
  ASSERT_TRUE(install_test::writeZip(archive, manyEntries(300)));
  const Outcome many = extract(archive, false);
  const Outcome one = extract(archive, true);
  EXPECT_EQ(0, many.code);
  EXPECT_EQ(0, one.code);
  EXPECT_EQ(300u + 8u + 7u + 21u, many.tree.size());  // files, empty dirs, d*, d*/s*
  EXPECT_TRUE(many.tree == one.tree);
}

// The code is that of the first failing entry in archive order, however the threads run.
TEST(UnzipParallel, FirstFailingEntryGivesTheCode) {
  struct Case {
    const char* name;
    std::vector<size_t> badCrc;  // entries (by index) with a wrong CRC
    size_t unsafeAt;             // index of an entry named "../x", or SIZE_MAX
    int code;
  };
  const Case cases[] = {
      {"CRC error in the middle", {150}, SIZE_MAX, -105},
      {"unsafe name late", {}, 250, -201},
      {"CRC error before an unsafe name", {40}, 250, -105},
      {"unsafe name before a CRC error", {260}, 100, -201},
      {"CRC error in the last entry", {299}, SIZE_MAX, -105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < 300; ++i) {
      ZipEntry e;
      e.name = i == c.unsafeAt ? "../x" : "f" + std::to_string(i);
      e.data = std::string(5000, static_cast<char>('a' + i % 26));
      for (size_t bad : c.badCrc) {
        if (bad == i) e.badCrc = true;
      }
      entries.push_back(e);
    }
    TempDir dir;
    const std::string archive = dir / "bad.zip";
    ASSERT_TRUE(install_test::writeZip(archive, entries));
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(c.code, extract(archive, false).code);
    }
    EXPECT_EQ(c.code, extract(archive, true).code);
  }
}

}  // namespace
