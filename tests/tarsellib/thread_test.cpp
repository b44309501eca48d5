/*
 * Runs real threads through small Thread_posix subclasses and checks their names, their log lines
 * and who deletes them. The fixture points dlog at a file in a temporary directory, and the tests
 * read that file back to see what Thread_posix logged. Joinable threads are joined and then
 * deleted by the test; detached ones delete themselves and report it through an event.
 */
#include "Thread_posix.h"

#include <regex>

#include <gtest/gtest.h>

#include "Log.h"
#include "test_support.h"

using tarsel_test::codeMessages;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Records the name the thread sees from inside run, and logs one line to a Log of the test.
class NamedThread : public Thread_posix {
 public:
  // Passing false makes the thread joinable, so the creator has to join and delete it. The Log is
  // held by reference and must outlive the thread.
  NamedThread(const std::string& name, Log& log) : Thread_posix(name, false), log_(log) {}
  void run() override {
    // Written on the new thread; the tests read it only after join, which orders the write before
    // the read.
    seenName = getCurrentThreadName();
    TLOG(log_)("inside run");
  }
  std::string seenName;

 private:
  Log& log_;
};

// Deletes itself when run returns; its destructor signals the test.
class DetachedThread : public Thread_posix {
 public:
  explicit DetachedThread(Event_posix& destroyed) : Thread_posix("Install", true), destroyed_(destroyed) {}
  // Signalling from the destructor rather than from run shows that the object was really deleted,
  // not just that run finished.
  ~DetachedThread() override { destroyed_.set(); }
  void run() override {}

 private:
  Event_posix& destroyed_;
};

class ThreadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs without its log file.
  void SetUp() override { ASSERT_TRUE(dlog.open(dir_ / "plugin.log")); }
  void TearDown() override { (void)dlog.close(); }
  std::vector<std::string> dlogMessages() const { return codeMessages(dlogText()); }
  std::string dlogText() const { return readFile(dir_ / "plugin.log"); }
  TempDir dir_;
};

TEST_F(ThreadTest, ThreadLogsWithItsNameFromInsideRun) {
  Log log;
  ASSERT_TRUE(log.open(dir_ / "own.log"));
  // Each thread is joined before the next is created, which keeps the order of the dlog messages
  // below fixed.
  for (const char* name : {"Send", "Recv"}) {
    SCOPED_TRACE(name);
    auto* thread = new NamedThread(name, log);
    ASSERT_TRUE(thread->start());
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(thread->seenName, name);
    delete thread;
  }
  const std::string text = readFile(dir_ / "own.log");
  EXPECT_TRUE(std::regex_search(text, std::regex(" >Send\\] [^\n]*: inside run\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(" >Recv\\] [^\n]*: inside run\n"))) << text;
  EXPECT_EQ(dlogMessages(), (std::vector<std::string>{"Created thread Send.", "Exiting thread.",
                                                      "Created thread Recv.", "Exiting thread."}));
  // Needs the raw text, since codeMessages cuts off the thread name and the source location
  // checked here.
  EXPECT_TRUE(std::regex_search(dlogText(), std::regex(" >Send\\] tarsellib/Thread_posix.cpp, exit \\(")))
      << dlogText();
  // The main thread is not a Thread_posix: its name is its identity.
  EXPECT_TRUE(std::regex_match(Thread_posix::getCurrentThreadName(), std::regex("0x[0-9a-f]+")));
}

TEST_F(ThreadTest, EmptyNameBecomesTheCreatorsIdentity) {
  Log log;
  ASSERT_TRUE(log.open(dir_ / "own.log"));
  auto* thread = new NamedThread("", log);
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(thread->join());
  // The expected name is taken on the main thread, which is the one that created the object.
  EXPECT_EQ(thread->seenName, Thread_posix::getCurrentThreadName());
  EXPECT_EQ(thread->getName(), Thread_posix::getCurrentThreadName());
  delete thread;
}

TEST_F(ThreadTest, DetachedThreadDeletesItself) {
  Event_posix destroyed(true, false);
  auto* thread = new DetachedThread(destroyed);
  ASSERT_TRUE(thread->start());
  // Waiting also keeps the event alive until the thread's destructor has signalled it. The pointer
  // must not be used after start.
  EXPECT_EQ(destroyed.wait(-1), 0);
}

TEST_F(ThreadTest, JoiningADetachedThreadFails) {
  Event_posix destroyed(true, false);
  auto* thread = new DetachedThread(destroyed);
  // Before start the object is still ours; glibc refuses to join a detached thread (EINVAL).
  EXPECT_FALSE(thread->join());
  // Still needed after the failed join: the object is deleted only once its run returns.
  ASSERT_TRUE(thread->start());
  EXPECT_EQ(destroyed.wait(-1), 0);
  const std::vector<std::string> logged = dlogMessages();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Unable to join thread Install."),
            logged.end());
}

}  // namespace
