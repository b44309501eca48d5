// Finding the core directory: core.ini's dialect, its lock, and the included-core fallback.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <climits>
#include <new>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Core.h"
#include "CoreIni.h"
#include "CoreLocation.h"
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

// The reader opens core.ini, finds it locked, and waits: a writer replaces the file while it
// holds the lock, and the reader, once the lock is free, reads the new file (it checks again
// which file the path names). A reader that did not wait, or did not check, reads the old one.
TEST_F(CoreIniTest, ReaderWaitsForTheLockAndReadsTheReplacement) {
  writeFile(iniPath(), "[install]\nlocation=/old\n");
  const int holder = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, iniPath().c_str(), IN_OPEN), 0);

  std::atomic<bool> done{false};
  std::string directory;
  bool found = false;
  std::thread reader([&] {
    found = getCoreDirectoryFromIni(directory);
    done = true;
  });
  char event[sizeof(struct inotify_event) + NAME_MAX + 1];
  ASSERT_GT(read(watch, event, sizeof event), 0);  // the reader has opened the old file
  close(watch);
  writeFile(iniPath() + ".new", "[install]\nlocation=/new\n");
  ASSERT_EQ(rename((iniPath() + ".new").c_str(), iniPath().c_str()), 0);
  EXPECT_FALSE(done) << "the reader did not wait for the lock";
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  reader.join();
  close(holder);
  EXPECT_TRUE(found);
  EXPECT_EQ(directory, "/new");
}

// A lock nobody gives back holds a lookup for the bounded time only, then there is no core.
TEST_F(CoreIniTest, LockHeldElsewhereMeansNoCoreAfterTheBound) {
  writeFile(iniPath(), "[install]\nlocation=/held\n");
  const int holder = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);  // even a shared lock of another process
  std::string directory = "untouched";
  EXPECT_FALSE(getCoreDirectoryFromIni(directory));
  EXPECT_EQ(directory, "untouched");
  EXPECT_TRUE(log_.contains("core.ini stayed locked for 2000 ms, so no core is used: " +
                            iniPath()));
  close(holder);
}

// Only a regular file is read: a link to a device or a FIFO returns at once, without a core.
TEST_F(CoreIniTest, OnlyARegularFileIsRead) {
  const std::string fifo = home_.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* target : {"/dev/zero", fifo.c_str()}) {
    SCOPED_TRACE(target);
    unlink(iniPath().c_str());
    ASSERT_EQ(symlink(target, iniPath().c_str()), 0);
    std::string directory = "untouched";
    EXPECT_FALSE(getCoreDirectoryFromIni(directory));
    EXPECT_EQ(directory, "untouched");
    EXPECT_TRUE(log_.contains("core.ini is not a regular file: " + iniPath()));
  }
}

// Only the first 64 KiB count: a location after them is not seen.
TEST_F(CoreIniTest, ReadsAtMostTheSizeCap) {
  const std::string filler = "; " + std::string(998, 'f') + "\n";  // 1000-byte comment lines
  std::string before = "[install]\nlocation=/first\n";
  while (before.size() + filler.size() <= kCoreIniMaxBytes) before += filler;
  before += "#" + std::string(kCoreIniMaxBytes - before.size() - 2, 'p') + "\n";
  ASSERT_EQ(before.size(), kCoreIniMaxBytes);
  writeFile(iniPath(), before + "location=/beyond\n");
  std::string directory;
  ASSERT_TRUE(getCoreDirectoryFromIni(directory));
  EXPECT_EQ(directory, "/first");
}

TEST_F(CoreIniTest, WriterOutputReadsBack) {
  for (const std::string location : {"/opt/Core-1.0", "/a b/Core-2"}) {
    ASSERT_TRUE(writeCoreIni(location));
    EXPECT_EQ(readFile(iniPath()), "[install]\nlocation=" + location + "\n");
    std::string directory;
    ASSERT_TRUE(getCoreDirectoryFromIni(directory));
    EXPECT_EQ(directory, location);
  }
  // Nothing but core.ini is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_.pluginDirectory())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"core.ini"});
}

// A writer waits for a reader's lock, and gives up after the bound, leaving core.ini as it was.
TEST_F(CoreIniTest, WriterTakesTheSameLock) {
  writeFile(iniPath(), "[install]\nlocation=/kept\n");
  const int holder = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_FALSE(writeCoreIni("/other"));
  EXPECT_EQ(readFile(iniPath()), "[install]\nlocation=/kept\n");
  close(holder);
  EXPECT_TRUE(writeCoreIni("/other"));
  EXPECT_EQ(readFile(iniPath()), "[install]\nlocation=/other\n");
}

int temporaryFiles(const std::string& dir) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("core.ini.", 0) == 0) ++count;
  }
  return count;
}

// Two writer processes and a reader in a third. While the reader holds core.ini's lock, both
// writers are trying to write, yet the file does not change; and every lookup reads one whole
// file of one writer or the other.
TEST_F(CoreIniTest, WritersInOtherProcessesExcludeTheReader) {
  ASSERT_TRUE(writeCoreIni("/start"));
  struct Shared {
    std::atomic<bool> stop;
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared{{false}};
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      const std::string location = w == 0 ? "/writer-a/Core-1" : "/writer-b/Core-2";
      while (!shared->stop.load()) (void)writeCoreIni(location);
      _exit(0);
    }
  }
  const std::string a = "[install]\nlocation=/writer-a/Core-1\n";
  const std::string b = "[install]\nlocation=/writer-b/Core-2\n";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const int held = open(iniPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct stat locked {}, named {};
    ASSERT_EQ(fstat(held, &locked), 0);
    ASSERT_EQ(stat(iniPath().c_str(), &named), 0);
    if (locked.st_ino == named.st_ino) {
      const std::string first = readFile(iniPath());
      // Both writers have their new file ready beside core.ini: each is at its lock now, or
      // about to be.
      while (temporaryFiles(home_.pluginDirectory()) < 2) std::this_thread::yield();
      EXPECT_EQ(readFile(iniPath()), first) << "a writer wrote while the reader held the lock";
    }
    close(held);
    std::string directory;
    if (getCoreDirectoryFromIni(directory)) {
      const std::string text = "[install]\nlocation=" + directory + "\n";
      EXPECT_TRUE(text == a || text == b || directory == "/start") << directory;
    }
  }
  shared->stop.store(true);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  munmap(memory, sizeof(Shared));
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
