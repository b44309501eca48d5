// Helpers of the Core page tests: a plug-in directory of the test process's own, core directories
// that run the test core (tests/corepage/cores), the new part of plugin.log, and waiting for a
// core process to end.
//
// Threads: the test's main thread only.
#pragma once

#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "process_data_home.h"
#include "temp_dir.h"
#include "test_files.h"

namespace corepage {

namespace fs = std::filesystem;

// The process's data home, with the plug-in directory made.
class DataHome : public testsupport::ProcessDataHome {
 public:
  DataHome() : ProcessDataHome(kWithPluginDirectory) {}
  static fs::path pluginDir() { return pluginDirectory(); }
};

// What a test started in the plug-in directory is cleaned away before the next test.
inline void resetPluginDir() {
  for (const char* name : {"core.ini", "core-instance.json", "testcore.pids", "python-debug.log"}) {
    std::error_code ignored;
    fs::remove_all(DataHome::pluginDir() / name, ignored);
  }
}

inline void installCore(const fs::path& coreDir) {
  testsupport::writeFile(DataHome::pluginDir() / "core.ini",
                         "[install]\nlocation=" + coreDir.string() + "\n");
}

// A core directory under root running the test core as `scriptName` (startup.py, or a compiled
// startup.pyc/.pyo made with py_compile); withProgram false leaves Python/bin/plumocore out.
inline fs::path makeCore(const fs::path& root, const std::string& scriptName = "startup.py",
                         bool withProgram = true) {
  const fs::path cores = fs::path(TARSEL_SOURCE_DIR) / "tests" / "corepage" / "cores";
  const fs::path core = root / "core";
  fs::create_directories(core / "Python" / "bin");
  fs::create_directories(core / "Code" / "tarsel");
  if (withProgram) {
    fs::copy_file(cores / "plumocore", core / "Python" / "bin" / "plumocore");
    fs::permissions(core / "Python" / "bin" / "plumocore", fs::perms::owner_all);
  }
  const fs::path script = core / "Code" / "tarsel" / scriptName;
  if (scriptName.empty()) {
    // no startup script at all
  } else if (scriptName == "startup.py") {
    fs::copy_file(cores / "testcore.py", script);
  } else {
    const std::string command = "/usr/bin/python3 -c 'import py_compile, sys; "
                                "py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)' '" +
                                (cores / "testcore.py").string() + "' '" + script.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  testsupport::writeFile(core / "version.txt", "1.0.0\n");
  return core;
}

// The lines plugin.log got since construction.
class LogSince {
 public:
  LogSince() : start_(size()) {}
  std::string text() const {
    const std::string all = testsupport::readFile(DataHome::pluginDir() / "plugin.log");
    return all.size() < start_ ? all : all.substr(start_);
  }
  size_t count(const std::string& what) const { return testsupport::countOf(text(), what); }
  bool has(const std::string& what) const { return count(what) > 0; }

 private:
  static size_t size() {
    std::error_code error;
    const auto n = fs::file_size(DataHome::pluginDir() / "plugin.log", error);
    return error ? 0 : static_cast<size_t>(n);
  }
  size_t start_;
};

// Pids of the test cores started since the plug-in directory was reset.
inline std::vector<int> corePids() {
  std::vector<int> pids;
  const std::string text = testsupport::readFile(DataHome::pluginDir() / "testcore.pids");
  for (const std::string& line : testsupport::lines(text)) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

// Waits until the process has ended (a zombie counts as ended): the pidfd becomes readable then.
inline bool waitForExit(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 1;
}

// The page's side of a link: one recorder function for messages and one for the dropped
// notice, both writing into one list, so the order between them is seen.
struct PageCallbacks {
  PageCallbacks(const PageCallbacks&) = delete;
  PageCallbacks& operator=(const PageCallbacks&) = delete;
  explicit PageCallbacks(testbrowser::Browser& browser) {
    onMessage = browser.newFunction([this](const std::vector<testbrowser::Value>& args) {
      events.push_back(args.size() == 3 ? args[1].describe() + " " + args[2].describe() + " " +
                                              args[0].describe()
                                        : "bad message call");
      messages.push_back(args);
      return testbrowser::Value();
    });
    onDropped = browser.newFunction([this](const std::vector<testbrowser::Value>& args) {
      events.push_back(args.empty() ? "dropped" : "dropped with arguments");
      return testbrowser::Value();
    });
  }
  std::string describe() const {
    std::string out;
    for (const auto& e : events) out += "\n  " + e;
    return out.empty() ? " (no calls)" : out;
  }
  size_t dropped() const {
    size_t n = 0;
    for (const auto& e : events) n += e.rfind("dropped", 0) == 0;
    return n;
  }

  testbrowser::ObjectRef onMessage;
  testbrowser::ObjectRef onDropped;
  std::vector<std::string> events;
  std::vector<std::vector<testbrowser::Value>> messages;
};

}  // namespace corepage
