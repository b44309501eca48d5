// Finding the core directory: core.ini's dialect, its lock, and the included-core fallback.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Core.h"
#include "CoreIni.h"
#include "temp_data_home.h"

namespace {

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDataHome;
using testsupport::writeFile;

struct IniCase {
  const char* name;
  std::string content;
  bool found;
  std::string location;
};

std::vector<IniCase> iniCases() {
  const std::string longValue(1100, 'v');
  return {
      {"as the installer writes it", "[install]\nlocation=/opt/core/Core-1\n", true,
       "/opt/core/Core-1"},
      {"no trailing line feed", "[install]\nlocation=/a", true, "/a"},
      {"CR LF lines", "[install]\r\nlocation=/a\r\n", true, "/a"},
      {"blanks inside the header", "[  install\t]\nlocation=/a\n", true, "/a"},
      {"capital I", "[Install]\nlocation=/a\n", false, ""},
      {"header with a comment", "[other]\n[install] ; main\nlocation=/a\n", false, ""},
      {"ignored header keeps the section", "[install]\n[other] # x\nlocation=/a\n", true, "/a"},
      {"blanks around = and after the value", "[install]\n  location \t=  /a b \t\n", true,
       "/a b"},
      {"key in capitals", "[install]\nLOCATION=/a\n", false, ""},
      {"value holding =", "[install]\nlocation=/a=b\n", true, "/a=b"},
      {"entry before any header", "location=/a\n[install]\n", false, ""},
      {"entry in another section", "[other]\nlocation=/a\n", false, ""},
      {"two install sections", "[install]\nlocation=/a\n[x]\n[install]\nlocation=/b\n", true,
       "/b"},
      {"last entry wins", "[install]\nlocation=/a\nlocation=/c\n", true, "/c"},
      {"empty value", "[install]\nlocation=\n", true, ""},
      {"comments and blank lines", "; c\n# d\n\n[install]\n;location=/z\n#location=/y\n\n"
                                   "location=/a\n",
       true, "/a"},
      {"quotes kept", "[install]\nlocation=\"/q r\"\n", true, "\"/q r\""},
      {"malformed lines", "[install\nlocation /a\n=/a\nloc-ation=/a\n", false, ""},
      {"empty file", "", false, ""},
      {"line over 1023 bytes splits", "[install]\n" + std::string(1023, 'x') + "location=/a\n",
       true, "/a"},
      {"long value cut at the read size", "[install]\nlocation=" + longValue + "\n", true,
       std::string(1023 - 9, 'v')},
      {"embedded NUL ends the line", std::string("[install]\nlocation=/a\0/b\n", 24), true,
       "/a"},
  };
}

class CoreIniTest : public ::testing::Test {
 protected:
  std::string iniPath() const { return home_.pluginDirectory() + "/core.ini"; }

  TempDataHome home_;
  LogCapture log_{home_.root() + "/test.log"};
};

TEST_F(CoreIniTest, Table) {
  for (const IniCase& c : iniCases()) {
    SCOPED_TRACE(c.name);
    writeFile(iniPath(), c.content);
    std::string directory = "untouched";
    EXPECT_EQ(getCoreDirectoryFromIni(directory), c.found);
    EXPECT_EQ(directory, c.found ? c.location : "untouched");
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CoreIniTest, IniPathIsInPluginDirectory) {
  std::string path;
  ASSERT_TRUE(getCoreIniPath(path));
  EXPECT_EQ(path, iniPath());
}

TEST_F(CoreIniTest, NoIniFile) {
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectoryFromIni(directory));
  EXPECT_FALSE(getCoreDirectory(directory, false));
  EXPECT_EQ(directory, "untouched");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CoreIniTest, IniThatIsADirectory) {
  std::filesystem::create_directories(iniPath());
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectoryFromIni(directory));
  EXPECT_EQ(directory, "untouched");
}

TEST_F(CoreIniTest, MissingLocationIsStillReturned) {
  writeFile(iniPath(), "[install]\nlocation=/nonexistent/Core-9\n");
  std::string directory;
  ASSERT_TRUE(getCoreDirectory(directory, true));
  EXPECT_EQ(directory, "/nonexistent/Core-9");
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CoreIniTest, EmptyLocationSuppressesFallback) {
  writeFile(iniPath(), "[install]\nlocation=\n");
  std::string directory = "x";
  ASSERT_TRUE(getCoreDirectory(directory, true));
  EXPECT_EQ(directory, "");
  EXPECT_FALSE(log_.contains("Core directory"));
}

TEST_F(CoreIniTest, NoPluginDirectory) {
  // A data home that is a file: the plug-in directory can't be made.
  const std::string file = home_.root() + "/not-a-dir";
  writeFile(file, "x");
  setenv("XDG_DATA_HOME", file.c_str(), 1);
  tarsel_paths::resetWritableDirectoryCacheForTesting();
  std::string path = "untouched";
  EXPECT_FALSE(getCoreIniPath(path));
  EXPECT_EQ(path, "untouched");
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectoryFromIni(directory));
  EXPECT_EQ(directory, "untouched");
}

// True once /proc/locks shows a waiter blocked on a lock of this inode.
bool lockWaiterPresent(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(CoreIniTest, ReaderWaitsForTheLock) {
  writeFile(iniPath(), "[install]\nlocation=/locked\n");
  const int holder = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(fstat(holder, &st), 0);

  std::atomic<bool> done{false};
  std::string directory;
  bool found = false;
  std::thread reader([&] {
    found = getCoreDirectoryFromIni(directory);
    done = true;
  });
  while (!lockWaiterPresent(st.st_ino) && !done) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done) << "the reader did not wait for the lock";
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  reader.join();
  close(holder);
  EXPECT_TRUE(found);
  EXPECT_EQ(directory, "/locked");
}

TEST_F(CoreIniTest, LockIsReleasedAfterReading) {
  writeFile(iniPath(), "[install]\nlocation=/a\n");
  std::string directory;
  ASSERT_TRUE(getCoreDirectoryFromIni(directory));
  const int fd = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(CoreIniStream, ReadsFromAnyStream) {
  const std::string text = "[install]\nlocation=/s\n";
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  std::string location;
  EXPECT_TRUE(coreini::readInstallLocation(f, location));
  std::fclose(f);
  EXPECT_EQ(location, "/s");
}

}  // namespace
