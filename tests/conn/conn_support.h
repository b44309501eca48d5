// Helpers of the connection tests: a temporary data home with plugin.log captured in the plug-in
// directory (where a forked child writes its exec-failure line), and waits on conditions.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "Log.h"
#include "tarsel_paths.h"

namespace conntest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Polls cond until it holds or the deadline passes (for things with nothing to wait on, such
// as a child that another thread reaps).
inline bool eventually(const std::function<bool()>& cond, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh XDG_DATA_HOME with the plug-in directory, and dlog writing its plugin.log.
class TempPluginHome {
 public:
  TempPluginHome() {
    char pattern[] = "/tmp/conn-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    root_ = dir != nullptr ? dir : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    std::filesystem::create_directories(pluginDirectory());
    dlog.configure(0, -1);
    EXPECT_TRUE(dlog.open(logPath()));
  }
  ~TempPluginHome() {
    (void)dlog.close();
    unsetenv("XDG_DATA_HOME");
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempPluginHome(const TempPluginHome&) = delete;
  TempPluginHome& operator=(const TempPluginHome&) = delete;

  std::string pluginDirectory() const { return root_ + "/Tarsel/Plugin"; }
  std::string logPath() const { return pluginDirectory() + "/plugin.log"; }
  std::string log() const { return readFile(logPath()); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  size_t loggedCount(const std::string& text) const { return countOf(log(), text); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Both ends of a connected Unix stream socket pair, closed at the end unless released.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int& fd : fds) {
      if (fd != -1) {
        ::close(fd);
      }
    }
  }
  int release(int i) {
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
  void closeEnd(int i) {
    ::close(fds[i]);
    fds[i] = -1;
  }
  void writeAll(int i, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fds[i], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  int fds[2] = {-1, -1};
};

inline int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

// Children of this process, zombies included, as the kernel lists them per thread.
inline int countChildren() {
  int n = 0;
  const std::string tasks = "/proc/self/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') {
        continue;
      }
      std::istringstream in(readFile(tasks + "/" + e->d_name + "/children"));
      std::string pid;
      while (in >> pid) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

inline int countThreads() { return countEntries("/proc/self/task"); }
inline int countDescriptors() { return countEntries("/proc/self/fd") - 1; }  // minus opendir's

inline std::string echoCoreProgram() {
  return std::string(TARSEL_BINARY_DIR) + "/examples/echocore/core/Python/bin/plumocore";
}
inline std::string sampleCoreDirectory() { return std::string(TARSEL_SOURCE_DIR) + "/examples/core"; }
inline std::string testCore(const std::string& name) {
  return std::string(TARSEL_SOURCE_DIR) + "/tests/conn/cores/" + name;
}

}  // namespace conntest
