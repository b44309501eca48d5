// The core child process on its socket: what the child is given, how it ends, and that nothing
// of it is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstanceConfig.h"
#include "Event_posix.h"
#include "JsonMessage.h"
#include "ProcessStream_posix.h"
#include "ProcessReaper.h"
#include "conn_support.h"

using conntest::TempPluginHome;

namespace {

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : shutdown(true, false), stream(shutdown) {}

  std::vector<std::string> arguments() const {
    return {"-E", "-OO", "-B", "startup.py", home.pluginDirectory(), "one", "two words",
            "http://h/p", "p", "n"};
  }
  std::string configPath() const { return home.pluginDirectory() + "/core-instance.json"; }
  bool start(const std::string& program) {
    CoreInstanceConfig config;
    config.add("included_components", "/x/y");
    return stream.startProcess(program, arguments(), configPath(), config);
  }
  bool alive(pid_t pid) { return kill(pid, 0) == 0; }  // a zombie still counts

  TempPluginHome home;
  MultiWaitableEvent_posix shutdown;
  ProcessStream_posix stream;
};

TEST_F(StreamTest, CoreGetsItsSocketArgumentsAndOutputFile) {
  testsupport::writeFile(home.pluginDirectory() + "/python-debug.log", "old run\n");
  ASSERT_TRUE(start(conntest::testCore("reportcore")));
  char ready[5];
  ASSERT_TRUE(stream.readBytes(ready, 5));
  EXPECT_EQ(std::string(ready, 5), "ready");

  const std::string config = testsupport::readFile(configPath());
  const size_t at = config.find("\"ui_connection\": \"");
  ASSERT_NE(at, std::string::npos);
  const int coreFd = std::stoi(config.substr(at + 18));
  EXPECT_EQ(config, "{\n    \"included_components\": \"/x/y\"\n    \"ui_connection\": \"" +
                        std::to_string(coreFd) + "\"\n}\n");

  const pid_t pid = stream.pid();
  EXPECT_TRUE(home.logged("Child process pid: " + std::to_string(pid)));
  EXPECT_TRUE(home.logged("startProcess returning true"));
  ASSERT_TRUE(stream.close());
  ASSERT_TRUE(conntest::eventually([&] { return !alive(pid); }));

  const std::string output = testsupport::readFile(home.pluginDirectory() + "/python-debug.log");
  std::string expected = "argv0: " + conntest::testCore("reportcore") + "\n";
  for (const std::string& a : arguments()) {
    expected += "arg: " + a + "\n";
  }
  expected += "socket at ui_connection: " + std::to_string(coreFd) + "\n" + "to stderr\n";
  EXPECT_EQ(output, expected);
}

TEST_F(StreamTest, CoreSocketIsNeverAStandardDescriptor) {
  // A browser without standard output and error: new descriptors would take their numbers.
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  ::close(1);
  ::close(2);
  const bool started = start(conntest::testCore("reportcore"));
  // Should the core have lost its socket, the read would wait for ever: give up after a while.
  Event_posix done(true, false);
  std::thread watchdog([&] {
    if (done.wait(10000) != 0) {
      shutdown.set();
    }
  });
  char ready[5] = {};
  const bool read = started && stream.readBytes(ready, 5);
  done.set();
  watchdog.join();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(read);
  const std::string config = testsupport::readFile(configPath());
  const int coreFd = std::stoi(config.substr(config.find("\"ui_connection\": \"") + 18));
  EXPECT_GT(coreFd, 2);
  ASSERT_TRUE(stream.close());
  EXPECT_NE(testsupport::readFile(home.pluginDirectory() + "/python-debug.log")
                .find("socket at ui_connection: " + std::to_string(coreFd)),
            std::string::npos);
}

TEST_F(StreamTest, MissingProgramIsForkedAndEndsWithEndOfFile) {
  ASSERT_TRUE(start(home.root() + "/no/such/plumocore"));
  const pid_t pid = stream.pid();
  char c;
  EXPECT_FALSE(stream.readBytes(&c, 1));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = home.log();
  // Forked from a thread that is not a Thread_posix one: the line carries its usual name.
  EXPECT_NE(log.find(" >0x"), std::string::npos);
  EXPECT_NE(log.find("] plugin/ProcessStream_posix.cpp, startProcess ("), std::string::npos);
  EXPECT_NE(log.find("): execv failed, errno 2\n"), std::string::npos);
  // The child's line is a log line like every other: the same date, zone and thread fields.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"((^|\n)\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} [+-]\d{3,} >0x[0-9a-f]+\] )"
                      R"(plugin/ProcessStream_posix\.cpp, startProcess \(\d+\): execv failed, errno 2\n)")))
      << log;
  (void)stream.close();
}

TEST_F(StreamTest, ConfigThatCannotBeWrittenStartsNothing) {
  const int children = conntest::countChildren();
  const int fds = conntest::countDescriptors();
  CoreInstanceConfig config;
  EXPECT_FALSE(stream.startProcess(conntest::testCore("catcore"), arguments(),
                                   home.root() + "/missing/core-instance.json", config));
  EXPECT_EQ(stream.fd(), -1);
  EXPECT_EQ(stream.pid(), 0);
  EXPECT_EQ(conntest::countChildren(), children);
  EXPECT_EQ(conntest::countDescriptors(), fds);
  EXPECT_TRUE(home.logged("Unable to create per-instance process configuration file"));
}

TEST_F(StreamTest, CloseTwiceLogsOnlyEnterAndReturnTheSecondTime) {
  ASSERT_TRUE(start(conntest::testCore("catcore")));
  ASSERT_TRUE(stream.close());
  const std::string before = home.log();
  ASSERT_TRUE(stream.close());
  const std::string added = home.log().substr(before.size());
  EXPECT_EQ(testsupport::countOf(added, "\n"), 2u);
  EXPECT_EQ(testsupport::countOf(added, "close (") , 2u);
  EXPECT_NE(added.find("Enter."), std::string::npos);
  EXPECT_NE(added.find("Return."), std::string::npos);
}

TEST_F(StreamTest, RunningCoreIsNotSignalledAndIsReapedWhenItEnds) {
  ASSERT_TRUE(start(conntest::testCore("eofcore")));
  const pid_t pid = stream.pid();
  ASSERT_TRUE(stream.close());  // the core has not seen end-of-file yet
  EXPECT_TRUE(home.logged("waitpid returned unexpected value: 0"));
  EXPECT_TRUE(conntest::eventually([&] { return !alive(pid); }));  // reaped, not a zombie
  EXPECT_TRUE(conntest::eventually([] { return process_reaper::pendingCount() == 0; }));
  // It ended by itself on end-of-file: neither killed (no last line) nor sent any other signal.
  const std::string output = testsupport::readFile(home.pluginDirectory() + "/python-debug.log");
  EXPECT_EQ(output, "ended at end-of-file\n");
}

// A child that ends when its pipe is closed.
struct WaitingChild {
  WaitingChild() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      char c;
      ::close(ends[1]);
      (void)!::read(ends[0], &c, 1);
      _exit(0);
    }
    ::close(ends[0]);
    release = ends[1];
  }
  void end() {
    ::close(release);
    release = -1;
  }
  pid_t pid = -1;
  int release = -1;
};

// With no descriptor left for a pidfd, a child handed to the reaper is polled instead, and
// still reaped once it ends.
TEST(ReaperTest, WithoutAPidfdAChildIsPolledAndStillReaped) {
  // Children of earlier tests gone first: the counts below are this test's.
  ASSERT_TRUE(conntest::eventually([] { return process_reaper::pendingCount() == 0; }));
  WaitingChild first;
  WaitingChild second;
  process_reaper::reapWhenEnded(first.pid);  // the reaper thread and its pipe exist from here
  ASSERT_EQ(process_reaper::polledCount(), 0u);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(conntest::countDescriptors() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // every free number below the limit taken
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) fillers.push_back(fd);
  process_reaper::reapWhenEnded(second.pid);
  const size_t polled = process_reaper::polledCount();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(polled, 1u);
  EXPECT_EQ(process_reaper::pendingCount(), 2u);
  // Only polling can notice this one: the first child, watched by its pidfd, still runs.
  second.end();
  EXPECT_TRUE(conntest::eventually([] { return process_reaper::pendingCount() == 1; }));
  first.end();
  EXPECT_TRUE(conntest::eventually([] { return process_reaper::pendingCount() == 0; }));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // both reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
}

// Every start writes the same file, naming the same descriptor number: a core that reads it
// late (after the next start) still finds its own socket there.
TEST_F(StreamTest, CoresStartedBackToBackAllFindTheirSocket) {
  constexpr int kCores = 20;
  std::vector<std::unique_ptr<MultiWaitableEvent_posix>> events;
  std::vector<std::unique_ptr<ProcessStream_posix>> streams;
  std::string firstConfig;
  for (int i = 0; i < kCores; ++i) {
    events.push_back(std::make_unique<MultiWaitableEvent_posix>(true, false));
    streams.push_back(std::make_unique<ProcessStream_posix>(*events.back()));
    CoreInstanceConfig config;
    config.add("included_components", "/x/y");
    ASSERT_TRUE(streams.back()->startProcess(conntest::testCore("catcore"), arguments(),
                                             configPath(), config));
    const std::string text = testsupport::readFile(configPath());
    if (i == 0) firstConfig = text;
    EXPECT_EQ(text, firstConfig);
  }
  EXPECT_NE(firstConfig.find("\"ui_connection\": \"3\""), std::string::npos);
  for (int i = 0; i < kCores; ++i) {
    SCOPED_TRACE(i);
    const char sent = static_cast<char>('a' + i);
    ASSERT_TRUE(streams[i]->writeBytes(&sent, 1));
    char echoed = 0;
    ASSERT_TRUE(streams[i]->readBytes(&echoed, 1));
    EXPECT_EQ(echoed, sent);
  }
  for (auto& stream : streams) EXPECT_TRUE(stream->close());
}

// A second core started while the first still runs adds to python-debug.log; a start with no
// core of this process running empties it.
TEST_F(StreamTest, DebugLogIsEmptiedOnlyWhenNoOtherCoreWritesIt) {
  const std::string debugLog = home.pluginDirectory() + "/python-debug.log";
  testsupport::writeFile(debugLog, "old run\n");
  MultiWaitableEvent_posix otherShutdown(true, false);
  ProcessStream_posix other(otherShutdown);
  ASSERT_TRUE(start(conntest::testCore("reportcore")));
  char ready[5];
  ASSERT_TRUE(stream.readBytes(ready, 5));
  CoreInstanceConfig config;
  ASSERT_TRUE(other.startProcess(conntest::testCore("reportcore"), arguments(), configPath(), config));
  ASSERT_TRUE(other.readBytes(ready, 5));
  const std::string both = testsupport::readFile(debugLog);
  EXPECT_EQ(testsupport::countOf(both, "argv0: "), 2u) << both;
  EXPECT_EQ(testsupport::countOf(both, "old run"), 0u);
  ASSERT_TRUE(stream.close());
  ASSERT_TRUE(other.close());
  ASSERT_TRUE(start(conntest::testCore("reportcore")));
  ASSERT_TRUE(stream.readBytes(ready, 5));
  EXPECT_EQ(testsupport::countOf(testsupport::readFile(debugLog), "argv0: "), 1u);
  ASSERT_TRUE(stream.close());
}

TEST_F(StreamTest, AnotherCoreDoesNotKeepThisCoresSocketOpen) {
  MultiWaitableEvent_posix otherShutdown(true, false);
  ProcessStream_posix other(otherShutdown);
  ASSERT_TRUE(start(conntest::testCore("catcore")));
  const pid_t first = stream.pid();
  CoreInstanceConfig config;
  ASSERT_TRUE(other.startProcess(conntest::testCore("catcore"), arguments(), configPath(), config));
  // The first core sees end-of-file although the second one, forked later, still runs.
  ASSERT_TRUE(stream.close());
  EXPECT_TRUE(conntest::eventually([&] { return !alive(first); }));
  EXPECT_TRUE(alive(other.pid()));
  ASSERT_TRUE(other.close());
}

TEST_F(StreamTest, FramesGoThroughARealCoreBothWays) {
  ASSERT_TRUE(start(conntest::echoCoreProgram()));
  for (uint32_t v : {0u, 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    const JsonMessage out("{\"v\":" + std::to_string(v) + "}", "echo", v);
    ASSERT_TRUE(jsonframe::writeFrame(stream, out));
    JsonMessage in;
    ASSERT_TRUE(jsonframe::readFrame(stream, in));
    EXPECT_EQ(in.json, out.json);
    EXPECT_EQ(in.className, out.className);
    EXPECT_EQ(in.version, v);
  }
  ASSERT_TRUE(stream.close());
}

}  // namespace
