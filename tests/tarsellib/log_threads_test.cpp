// Many threads logging to one Log with rotation on: no line is lost, torn or interleaved.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "Log.h"
#include "Thread_posix.h"
#include "test_support.h"

using testsupport::lines;
using testsupport::readFileIfAny;
using testsupport::TempDir;

namespace {

// Logs count_ numbered lines to the shared Log from its own thread, each starting with getName(),
// so the checks can tell who wrote it. It holds the Log by reference, so the Log must outlive it.
class Writer : public Thread_posix {
 public:
  Writer(const std::string& name, Log& log, int count)
      : Thread_posix(name, false), log_(log), count_(count) {}
  void run() override {
    for (int i = 0; i < count_; ++i) {
      TLOG(log_)("%s line %d %s", getName().c_str(), i, std::string(40, 'p').c_str());
    }
  }

 private:
  Log& log_;
  int count_;
};

TEST(LogThreadsTest, ConcurrentLinesStayWholeAcrossRotations) {
  TempDir dir;
  const std::string path = dir / "busy.log";
  Log log;
  // Five writers make 2000 lines of about 150 bytes, some 300,000 bytes in all, or about 37 files
  // of 8192.
  log.configure(8192, 200);  // enough rotated files to keep every line
  ASSERT_TRUE(log.open(path));
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<Writer*> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(new Writer("W" + std::to_string(t), log, kLines));
  }
  // A thread that Thread_posix did not start logs too, under its identity.
  std::thread plain([&] {
    for (int i = 0; i < kLines; ++i) {
      TLOG(log)("plain line %d %s", i, std::string(40, 'p').c_str());
    }
  });
  for (Writer* w : writers) {
    ASSERT_TRUE(w->start());
  }
  // run() uses the object's members, so join must come before delete.
  for (Writer* w : writers) {
    ASSERT_TRUE(w->join());
    delete w;
  }
  plain.join();

  // regex_match must cover the whole line, so a torn or merged one fails. Group 2 is the writer's
  // name from the message itself.
  const std::regex lineForm(
      "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [-+]\\d+ >(W\\d|0x[0-9a-f]+)\\] "
      "SorvinPlugin2/tests/tarsellib/log_threads_test.cpp, (?:run|operator\\(\\)) \\(\\d+\\): "
      "(W\\d|plain) line (\\d+) p{40}");
  std::vector<int> perWriter(kThreads + 1, 0);
  size_t files = 0;
  for (int i = 0; i <= 200; ++i) {
    const std::string name = i == 0 ? path : path + "." + std::to_string(i);
    const std::optional<std::string> text = readFileIfAny(name);
    if (!text) {
      continue;
    }
    ++files;
    // The slack allows one line, under 200 bytes here, to run past the limit.
    EXPECT_LE(text->size(), 8192u + 200u) << name;
    for (const std::string& line : lines(*text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, lineForm)) << name << ": " << line;
      const std::string who = m[2];
      // "W2" counts in slot 2, and "plain" in the last slot, 4.
      ++perWriter.at(who == "plain" ? kThreads : who[1] - '0');
    }
  }
  EXPECT_GT(files, 5u);
  for (int t = 0; t <= kThreads; ++t) {
    EXPECT_EQ(perWriter[t], kLines) << "writer " << t;
  }
}

}  // namespace
