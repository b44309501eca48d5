// Helpers of the connection tests: a temporary data home with plugin.log captured in the plug-in
// directory (where a forked child writes its exec-failure line), and waits on conditions.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "temp_data_home.h"
#include "test_files.h"

namespace conntest {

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

// A 32-bit field of a frame, big-endian.
inline std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return s;
}

// A fresh XDG_DATA_HOME with the plug-in directory, and dlog writing its plugin.log.
class TempPluginHome {
 public:
  std::string pluginDirectory() const { return home_.pluginDirectory(); }
  std::string logPath() const { return log_.path(); }
  std::string log() const { return log_.text(); }
  bool logged(const std::string& text) const { return log_.contains(text); }
  size_t loggedCount(const std::string& text) const { return log_.count(text); }
  const std::string& root() const { return home_.root(); }

 private:
  testsupport::TempDataHome home_;
  testsupport::LogCapture log_{home_.pluginDirectory() + "/plugin.log"};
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
      std::istringstream in(testsupport::readFile(tasks + "/" + e->d_name + "/children"));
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
// The sample core as the build made it (its Python compiled for -OO).
inline std::string sampleCoreDirectory() { return std::string(TARSEL_BINARY_DIR) + "/examples/sample-core"; }
inline std::string testCore(const std::string& name) {
  return std::string(TARSEL_SOURCE_DIR) + "/tests/conn/cores/" + name;
}

}  // namespace conntest
