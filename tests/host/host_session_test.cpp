// The host's loop, session and core links together, with the native echo core behind them and a
// pipe in place of the browser: threaded, so it runs under TSan as well.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BrowserOutput.h"
#include "DeliveryWindow.h"
#include "HostLoop.h"
#include "HostSession.h"
#include "InstallThread.h"
#include "MainThreadPoster.h"
#include "NativeMessaging.h"
#include "temp_data_home.h"
#include "test_files.h"

// The sanitizers' count, where their allocator runs (freed blocks in quarantine do not count).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes the process has allocated and not freed.
size_t allocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Drives a HostSession through HostLoop, with a pipe carrying requests in and a writer callback
// taking replies out. send() queues framed requests in the pipe; runUntil() then runs the loop,
// and the writer collects the replies of one op and stops the loop once enough have come. SetUp
// writes core.ini and installs the poster backend and the script before a test makes its session.
// Each test calls closeAll() before its session goes away.
const char* const kUrl = "http://127.0.0.1:8000/app/page.html";

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    input_ = fds[0];
    browser_ = fds[1];
    ASSERT_TRUE(testsupport::writeFile(home.pluginDirectory() + "/core.ini",
                                       std::string("[install]\nlocation=") + TARSEL_BINARY_DIR +
                                           "/examples/echocore/core\n"));
    MainThreadPoster::setBackend(&loop);
  }
  void TearDown() override {
    if (browser_ >= 0) close(browser_);
    close(input_);
    MainThreadPoster::setBackend(nullptr);
  }

  void send(nlohmann::json request, const char* url = kUrl) {
    request["url"] = url;
    const std::string frame = native_messaging::encodeFrame(request.dump());
    ASSERT_EQ(write(browser_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // Runs the loop until `count` messages of op have been written to the browser since the
  // last run (links write from their receive threads, also while the loop does not run).
  std::vector<nlohmann::json> runUntil(HostSession& session, const std::string& op, size_t count) {
    {
      std::lock_guard<std::mutex> lock(writtenLock_);
      wanted_ = op;
      want_ = count;
      if (matching() >= count) return collect();
      waiting_ = true;
    }
    loop.run(input_, [&session](const char* data, size_t length) {
      return session.onInput(data, length);
    });
    std::lock_guard<std::mutex> lock(writtenLock_);
    waiting_ = false;
    return collect();
  }
  // Each native message the session writes, chunks joined; from any thread.
  HostSession::Writer writer() {
    return [this](std::string frames) {
      native_messaging::FrameReader reader;
      reader.feed(frames.data(), frames.size());
      std::string body;
      std::string joined;
      std::lock_guard<std::mutex> lock(writtenLock_);
      while (reader.next(body)) {
        nlohmann::json message = nlohmann::json::parse(body);
        if (message.contains("chunk")) {
          joined += message["chunk"].get<std::string>();
          if (!message["last"].get<bool>()) continue;
          message = nlohmann::json::parse(joined);
          joined.clear();
        }
        if (message.value("op", "") == "message") ++messagesWritten_;
        written_.push_back(message);
        // Once, as the count is reached: a stop while the loop does not run ends its next run.
        if (waiting_ && matching() == want_) loop.stop();
      }
      EXPECT_TRUE(joined.empty()) << "a write ended inside a chunked message";
      writtenCv_.notify_all();
      return true;
    };
  }
  size_t messagesWritten() {
    std::lock_guard<std::mutex> lock(writtenLock_);
    return messagesWritten_;
  }
  // Waits for that many messages in all, without running the loop (a guard, not a measure).
  bool waitForMessagesWritten(size_t count) {
    std::unique_lock<std::mutex> lock(writtenLock_);
    return writtenCv_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return messagesWritten_ >= count; });
  }

  // Messages of the wanted op written since the last collect.
  size_t matching() {
    size_t n = 0;
    for (const auto& m : written_) n += m.value("op", "") == wanted_;
    return n;
  }
  std::vector<nlohmann::json> collect() {
    std::vector<nlohmann::json> got;
    for (auto& m : written_) {
      if (m.value("op", "") == wanted_) got.push_back(std::move(m));
    }
    written_.clear();
    return got;
  }

  testsupport::TempDataHome home;
  HostLoop loop;
  int input_ = -1;
  int browser_ = -1;
  std::mutex writtenLock_;
  std::condition_variable writtenCv_;
  std::vector<nlohmann::json> written_;  // since the last collect
  std::string wanted_;
  size_t want_ = 0;
  bool waiting_ = false;  // a run waits for want_ of wanted_
  size_t messagesWritten_ = 0;
};

TEST_F(HostSessionTest, LinksDeliverInOrderAndEndWithTheSession) {
  HostSession session(loop, writer());
  send({{"op", "snapshot"}});
  const auto snapshots = runUntil(session, "snapshot", 1);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0]["coreStartable"].get<bool>());

  for (int link : {1, 2}) {
    send({{"op", "startup"}, {"link", link}, {"text1", ""}, {"text2", ""}, {"flag1", false},
          {"flag2", false}});
  }
  for (int i = 0; i < 50; ++i) {
    // Even values of i go to link 1 and odd ones to link 2, each with i as its version.
    send({{"op", "send"}, {"link", 1 + i % 2}, {"json", std::to_string(i)},
          {"className", "echo"}, {"version", i}});
  }
  const auto messages = runUntil(session, "message", 50);
  ASSERT_EQ(messages.size(), 50u);
  // Indexed by link, with slot 0 unused: link 1 must return 0, 2, 4 and so on, link 2 must return
  // 1, 3, 5. The order between the links is left open.
  int next[3] = {0, 0, 1};
  for (const auto& m : messages) {
    const int link = m["link"].get<int>();
    ASSERT_TRUE(link == 1 || link == 2) << m;
    EXPECT_EQ(m["version"].get<int>(), next[link]) << "order within a link";
    EXPECT_EQ(m["json"].get<std::string>(), std::to_string(next[link]));
    next[link] += 2;
  }
  session.closeAll();
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

// A core's answer goes to the browser from the link's receive thread as it is read: the loop's
// thread is not woken for it (here it does not run at all).
TEST_F(HostSessionTest, CoreAnswersReachTheBrowserWithoutTheLoop) {
  HostSession session(loop, writer());
  send({{"op", "startup"}, {"link", 1}, {"text1", ""}, {"text2", ""}, {"flag1", false},
        {"flag2", false}});
  send({{"op", "send"}, {"link", 1}, {"json", "first"}, {"className", "echo"}, {"version", 1}});
  ASSERT_EQ(runUntil(session, "message", 1).size(), 1u);
  const nlohmann::json request = {{"op", "send"}, {"link", 1}, {"json", "second"},
                                  {"className", "echo"}, {"version", 2}, {"url", kUrl}};
  const std::string frame = native_messaging::encodeFrame(request.dump());
  ASSERT_TRUE(session.onInput(frame.data(), frame.size()));
  ASSERT_TRUE(waitForMessagesWritten(2)) << "the answer waited for the loop";
  {
    std::lock_guard<std::mutex> lock(writtenLock_);
    wanted_ = "message";
    const auto answers = collect();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["json"].get<std::string>(), "second");
    EXPECT_EQ(answers[0]["version"].get<int>(), 2);
  }
  session.closeAll();
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

TEST_F(HostSessionTest, AFloodingLinkWaitsWhileAWindowOfItIsNotTaken) {
  ASSERT_TRUE(testsupport::writeFile(home.pluginDirectory() + "/core.ini",
                                     std::string("[install]\nlocation=") + TARSEL_BINARY_DIR +
                                         "/examples/echocore/hostile\n"));
  HostSession session(loop, writer());
  send({{"op", "startup"}, {"link", 1}, {"text1", "flood-small"}, {"text2", ""},
        {"flag1", false}, {"flag2", false}});
  const auto window = runUntil(session, "message", DeliveryWindow::kMaxMessages);
  ASSERT_EQ(window.size(), DeliveryWindow::kMaxMessages);
  for (size_t i = 0; i < window.size(); ++i) {
    ASSERT_EQ(window[i]["version"].get<size_t>(), i);
  }
  // An answer asked for now comes before any more of the flood: the core is not read.
  const size_t before = messagesWritten();
  send({{"op", "snapshot"}});
  ASSERT_EQ(runUntil(session, "snapshot", 1).size(), 1u);
  EXPECT_EQ(messagesWritten(), before);
  // Each time the page has taken all it got, more than half a window comes without another
  // word: reading resumes at half a window. Not a whole one: the receive thread may read on
  // while the taken request is still being counted and then wait again for half the window.
  size_t received = window.size();
  size_t untold = window.size();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    send({{"op", "taken"}, {"link", 1}, {"count", untold}});
    const auto more = runUntil(session, "message", DeliveryWindow::kMaxMessages / 2 + 1);
    // What the loop's last turn wrote after the wanted count is the page's too.
    ASSERT_GE(more.size(), DeliveryWindow::kMaxMessages / 2 + 1);
    ASSERT_LE(more.size(), DeliveryWindow::kMaxMessages);
    for (size_t i = 0; i < more.size(); ++i) {
      ASSERT_EQ(more[i]["version"].get<size_t>(), received + i);
    }
    received += more.size();
    untold = more.size();
  }
  session.closeAll();
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

// The installer's completion reaches the page as the host's reply: a fresh snapshot, then the
// outcome with the request's id. Nothing listens on port 1, so the download fails at once.
TEST_F(HostSessionTest, InstallIsAnsweredWithItsOutcome) {
  HostSession session(loop, writer());
  send({{"op", "install"}, {"id", 7}}, "http://127.0.0.1:1/site/index.html#/inbox");
  const auto answers = runUntil(session, "installed", 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"].get<int>(), 7);
  EXPECT_FALSE(answers[0]["ok"].get<bool>());
  EXPECT_FALSE(answers[0].contains("refused"));
  session.closeAll();
  // The detached install thread logs until it has left; the data home must outlive it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (InstallThread::liveThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(InstallThread::liveThreadCount(), 0);
}

TEST_F(HostSessionTest, EndOfInputEndsTheLoop) {
  HostSession session(loop, writer());
  send({{"op", "startup"}, {"link", 1}, {"text1", ""}, {"text2", ""}, {"flag1", false},
        {"flag2", false}});
  // Closing the only write end makes the loop's read see end of input.
  close(browser_);
  browser_ = -1;
  // No send request was made, so no "message" reply can stop the loop; it has to return by itself.
  EXPECT_TRUE(runUntil(session, "message", 1).empty());
  session.closeAll();
}

// Ends the loop after a while if the test's condition never comes (a guard, not a measure).
class Watchdog {
 public:
  Watchdog(HostLoop& loop, HostSession& session) {
    thread_ = std::thread([this, &loop, &session] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
        (void)MainThreadPoster::post(&session, [&loop] { loop.stop(); });
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Links past the page's figure are answered "dropped" (the page was told they start); the
// others answer.
TEST_F(HostSessionTest, LinksPastThePageFigureAreDropped) {
  HostSession session(loop, writer());
  constexpr int kLinks = TARSEL_PAGE_MAX_LINKS;
  for (int link = 1; link <= kLinks + 2; ++link) {
    send({{"op", "startup"}, {"link", link}, {"text1", ""}, {"text2", ""}, {"flag1", false},
          {"flag2", false}});
  }
  std::vector<nlohmann::json> dropped;
  {
    Watchdog watchdog(loop, session);
    dropped = runUntil(session, "dropped", 2);
  }
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["link"].get<int>(), kLinks + 1);
  EXPECT_EQ(dropped[1]["link"].get<int>(), kLinks + 2);
  for (int link = 1; link <= kLinks; ++link) {
    send({{"op", "send"}, {"link", link}, {"json", "{}"}, {"className", "echo"}, {"version", 1}});
  }
  std::vector<nlohmann::json> messages;
  {
    Watchdog watchdog(loop, session);
    messages = runUntil(session, "message", kLinks);
  }
  EXPECT_EQ(messages.size(), static_cast<size_t>(kLinks));
  session.closeAll();
}

// Two links whose cores never read, and a page that sends without end: what the host queues is
// one figure for the page (256 MiB), not one per link.
TEST_F(HostSessionTest, TextQueuedForCoresThatNeverReadIsOneFigureForTheHost) {
  ASSERT_TRUE(testsupport::writeFile(home.pluginDirectory() + "/core.ini",
                                     std::string("[install]\nlocation=") + TARSEL_BINARY_DIR +
                                         "/examples/echocore/hostile\n"));
  HostSession session(loop, writer());
  for (int link : {1, 2}) {
    send({{"op", "startup"}, {"link", link}, {"text1", "never-read"}, {"text2", "x"},
          {"flag1", false}, {"flag2", false}});
  }
  ASSERT_EQ(runUntil(session, "message", 2).size(), 2u);  // each core's "ready"
  const size_t before = allocatedBytes();
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr int kSends = 160;  // per link: 320 MiB in all
  // The pipe holds little: the requests are written while the loop reads them.
  std::thread writer([this] {
    const std::string text(kMiB, 'x');
    for (int i = 0; i < 2 * kSends; ++i) {
      send({{"op", "send"}, {"link", 1 + i % 2}, {"json", text}, {"className", "echo"},
            {"version", 1}});
    }
    send({{"op", "snapshot"}});
  });
  const auto snapshots = runUntil(session, "snapshot", 1);
  writer.join();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_LT(allocatedBytes() - before, TARSEL_PAGE_MAX_QUEUED_BYTES + 32 * kMiB);
  session.closeAll();
}

// A send naming a link the page never started makes no link (each such link once held up to
// 256 MiB of text and counted against the page's links): after 64 of them the page can still
// start a link, and the text sent to unknown links reaches no core.
TEST_F(HostSessionTest, SendsOnLinksNeverStartedAreRefusedAndMakeNoLink) {
  HostSession session(loop, writer());
  for (int link = 1000; link < 1064; ++link) {
    send({{"op", "send"}, {"link", link}, {"json", "lost"}, {"className", "echo"},
          {"version", 1}});
  }
  send({{"op", "startup"}, {"link", 1}, {"text1", ""}, {"text2", ""}, {"flag1", false},
        {"flag2", false}});
  send({{"op", "send"}, {"link", 1}, {"json", "kept"}, {"className", "echo"}, {"version", 2}});
  // And a link started after sends on its number gets none of them.
  send({{"op", "startup"}, {"link", 1001}, {"text1", ""}, {"text2", ""}, {"flag1", false},
        {"flag2", false}});
  send({{"op", "send"}, {"link", 1001}, {"json", "kept"}, {"className", "echo"}, {"version", 3}});
  std::vector<nlohmann::json> messages;
  {
    Watchdog watchdog(loop, session);
    messages = runUntil(session, "message", 2);
  }
  ASSERT_EQ(messages.size(), 2u) << "the page could not start its links";
  for (const auto& m : messages) EXPECT_EQ(m["json"].get<std::string>(), "kept") << m;
  session.closeAll();
}

// Receive threads write to the browser at once and the loop flushes what the pipe did not
// take: each write's frames (a chunked message) stay together, and each thread's in order.
TEST(BrowserOutputTest, WritesFromManyThreadsStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The browser reads nothing until output first waits: the pipe fills for sure.
  std::promise<void> firstWake;
  std::atomic<int> wakes{0};
  BrowserOutput output(fds[1], [&wakes, &firstWake] {
    if (wakes++ == 0) firstWake.set_value();
  });
  constexpr int kThreads = 4;
  constexpr int kWrites = 300;
  constexpr int kParts = 3;
  std::vector<std::string> bodies;
  std::thread reader([&bodies, &firstWake, fd = fds[0]] {
    firstWake.get_future().wait();
    native_messaging::FrameReader frames;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      frames.feed(buffer, static_cast<size_t>(n));
      std::string body;
      while (frames.next(body)) bodies.push_back(body);
    }
  });
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&output, &finished, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string frames;
        for (int part = 0; part < kParts; ++part) {
          frames += native_messaging::encodeFrame(std::to_string(t) + " " + std::to_string(i) +
                                                  " " + std::to_string(part) + " " +
                                                  std::string(3000, 'x'));
        }
        EXPECT_TRUE(output.write(std::move(frames)));
      }
      ++finished;
    });
  }
  // The loop's part: flush while output waits, until every writer is done.
  while (finished.load() < kThreads || output.pending()) {
    struct pollfd writable = {fds[1], POLLOUT, 0};
    (void)poll(&writable, 1, output.pending() ? -1 : 1);
    ASSERT_TRUE(output.flush());
  }
  for (std::thread& w : writers) w.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kThreads * kWrites * kParts));
  int next[kThreads] = {};
  for (size_t k = 0; k < bodies.size(); k += kParts) {
    int t = -1;
    int i = -1;
    for (int part = 0; part < kParts; ++part) {
      std::istringstream fields(bodies[k + part]);
      int ft = -1;
      int fi = -1;
      int fp = -1;
      fields >> ft >> fi >> fp;
      if (part == 0) {
        t = ft;
        i = fi;
      }
      ASSERT_TRUE(ft == t && fi == i && fp == part) << "a write was cut into at " << k + part;
    }
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
  }
}

}  // namespace
