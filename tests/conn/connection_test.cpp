// CoreConnection end to end inside one process: the plug-in sources linked in, the test browser
// as the browser (posted blocks run when the test pumps), real core processes on real sockets.
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "CoreConnection.h"
#include "CorePageCallbacks.h"
#include "JsValue.h"
#include "PageBudget.h"
#include "ReceiveThread.h"
#include "TestBrowser.h"
#include "conn_support.h"
#include "linked_plugin.h"

using conntest::be32;
using conntest::TempPluginHome;
using testbrowser::Browser;
using testbrowser::ObjectRef;
using testbrowser::Value;

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The texts of the lines the test's own thread wrote (its name is "0x..." as it is no
// Thread_posix thread), in order, without those matching any of `skip`.
std::vector<std::string> testThreadLines(const std::string& log,
                                         const std::vector<std::string>& skip = {}) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t text = line.find("): ");
    if (line.find(" >0x") == std::string::npos || text == std::string::npos) {
      continue;
    }
    const std::string message = line.substr(text + 3);
    bool skipped = false;
    for (const std::string& prefix : skip) {
      skipped = skipped || message.rfind(prefix, 0) == 0;
    }
    if (!skipped) {
      out.push_back(message);
    }
  }
  return out;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest()
      : browser(testsupport::linkedOptions()),
        instance(browser.createInstance()),
        onReceive(browser.newFunction([this](const std::vector<Value>& args) {
          order.push_back("receive " + (args.size() > 1 && args[1].isString() ? args[1].asString() : ""));
          return Value();
        })),
        onDropped(browser.newFunction([this](const std::vector<Value>&) {
          order.push_back("dropped");
          return Value();
        })) {}

  ~ConnectionTest() override {
    (void)connection.close();
  }

  JsValue callback(const ObjectRef& function) {
    JsValue v(function.get());
    v.setInstance(instance.npp());
    return v;
  }

  // The sample core, started as Core.startup starts it.
  CoreConnection::CoreProcessInfo* sampleCore() {
    auto* info = new CoreConnection::CoreProcessInfo;
    info->executable = conntest::sampleCoreDirectory() + "/Python/bin/plumocore";
    info->arguments = {"-E", "-OO", "-B", conntest::sampleCoreDirectory() + "/Code/tarsel/startup.py",
                       home.pluginDirectory(), "one", "two", "http://127.0.0.1:8080", "p", "n"};
    return info;
  }
  CoreConnection::CoreProcessInfo* program(const std::string& path) {
    auto* info = sampleCore();
    info->executable = path;
    return info;
  }

  bool start(CoreConnection::CoreProcessInfo* info) {
    return startWith(info, callback(onReceive), callback(onDropped));
  }
  // A link whose client is the page's two callbacks, as the Core object starts it.
  bool startWith(CoreConnection::CoreProcessInfo* info, const JsValue& receive,
                 const JsValue& dropped) {
    pageCallbacks.set(receive, dropped);
    return connection.startup(info, &pageCallbacks, pageCallbacks.instance());
  }
  // Closes on a thread of its own; false (after ending the core, so the close can finish) when
  // it had not returned by the deadline: a hang fails here instead of at the suite's timeout.
  bool closesWithin(std::chrono::seconds deadline) {
    Event_posix done(true, false);
    bool result = false;
    const pid_t core = connection.stream.pid();
    std::thread closer([&] {
      result = connection.close();
      done.set();
    });
    const bool inTime = done.wait(static_cast<int>(deadline.count() * 1000)) == 0;
    if (!inTime && core > 0) {
      kill(core, SIGKILL);
    }
    closer.join();
    return inTime && result;
  }
  // Through the link's own entry, which keeps its count of queued bytes (a push straight onto
  // the queue would be taken off that count by the send thread and wrap it).
  void send(const std::string& json, const std::string& className, uint32_t version) {
    ASSERT_TRUE(connection.enqueue(new JsonMessage(json, className, version)));
  }
  const std::vector<std::vector<Value>>& received() { return browser.callsOf(onReceive); }
  size_t dropped() { return browser.callsOf(onDropped).size(); }
  bool pumpUntilDropped() {
    return browser.pumpUntil([&] { return dropped() > 0; }, std::chrono::seconds(20));
  }
  bool pumpUntilReceived(size_t n) {
    return browser.pumpUntil([&] { return received().size() >= n; }, std::chrono::seconds(20));
  }

  // Sends written at once by the main thread, their unsent ends handed to the send thread, and
  // messages queued behind those all reach the core whole and in order; from the caller's
  // bytes (send), which may change once the call returns, or from a message handed over.
  // Unless waitForCore, every rest is handed over at once, to a core that reads nothing after
  // the first message until all are sent (so that rests are certain to be left).
  void sendsKeepTheirOrderAndBytes(bool fromCallersBytes, bool waitForCore = false) {
    if (waitForCore) {
      ASSERT_TRUE(start(program(conntest::echoCoreProgram())));
    } else {
      connection.neverWaitForCoreForTesting();
      auto* info = program(std::string(TARSEL_BINARY_DIR) +
                           "/examples/echocore/hostile/Python/bin/plumocore");
      info->arguments[5] = "slow-start";
      ASSERT_TRUE(start(info));
    }
    send("{}", "first", 0);
    ASSERT_TRUE(pumpUntilReceived(1));  // the core is up: sends may now go out at once
    constexpr int kMessages = 30;
    auto textOf = [](int i) {
      // Sizes around the socket's buffer: some go out whole, some in part, some wait.
      const size_t size = (i % 3 == 0) ? 10 : (i % 3 == 1) ? 300 * 1024 : 3 * 1024 * 1024;
      return std::string(size, static_cast<char>('a' + i % 26));
    };
    for (int i = 0; i < kMessages; ++i) {
      std::string text = textOf(i);
      const std::string className = "m" + std::to_string(i);
      if (fromCallersBytes) {
        ASSERT_TRUE(connection.send(text, className, i));
        text.assign(text.size(), '#');  // the page's string is gone after the call
      } else {
        ASSERT_TRUE(connection.enqueue(new JsonMessage(text, className, i)));
      }
    }
    if (!waitForCore) {
      std::ofstream(home.pluginDirectory() + "/go") << "go";
    }
    ASSERT_TRUE(pumpUntilReceived(1 + kMessages));
    ASSERT_EQ(order.size(), 1u + kMessages);
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(order[1 + i], "receive m" + std::to_string(i));
      EXPECT_TRUE(received()[1 + i][0].asString() == textOf(i)) << "message " << i;
    }
    EXPECT_EQ(dropped(), 0u);
    EXPECT_GT(connection.sentAtOnce(), 0u);
    if (!waitForCore) {
      EXPECT_GT(connection.tailsHandedOver(), 0u);
    }
  }

  TempPluginHome home;
  Browser browser;
  testbrowser::Instance& instance;
  std::vector<std::string> order;
  ObjectRef onReceive;
  ObjectRef onDropped;
  CorePageCallbacks pageCallbacks;
  CoreConnection connection;
};

TEST(WaitForInitTest, ShutdownTogetherWithInitMeansNoStart) {
  conntest::TempPluginHome home;
  struct Case {
    bool init, shutdown, initOk, expected;
  };
  const Case cases[] = {
      {true, false, true, true},
      {true, false, false, false},
      {true, true, true, false},
      {false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.init << c.shutdown << c.initOk);
    CoreConnection connection;
    ASSERT_TRUE(connection.createEvents());
    connection.initOk = c.initOk;
    if (c.init) connection.initEvent.set();
    if (c.shutdown) connection.shutdownEvent.set();
    EXPECT_EQ(connection.waitForInit(), c.expected);
  }
}

TEST_F(ConnectionTest, CloseWithoutStartOrTwiceJoinsNothing) {
  EXPECT_TRUE(connection.close());
  EXPECT_TRUE(connection.close());
  EXPECT_FALSE(home.logged("About to join"));
  EXPECT_EQ(home.loggedCount("Enter."), 4u);  // the connection's and the stream's, twice
}

TEST_F(ConnectionTest, MessagesFlowBothWaysInOrder) {
  ASSERT_TRUE(start(sampleCore()));
  // Queued before the core is up: sent once it is, in push order.
  for (int i = 0; i < 5; ++i) {
    send("{\"n\":" + std::to_string(i) + "}", "echo", static_cast<uint32_t>(i));
  }
  send("{}", "echo", 0x80000000u);
  ASSERT_TRUE(pumpUntilReceived(6));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(received()[i].size(), 3u);
    EXPECT_EQ(received()[i][0], Value("{\"n\":" + std::to_string(i) + "}"));
    EXPECT_EQ(received()[i][1], Value("echo"));
    EXPECT_EQ(received()[i][2], Value(i));
  }
  EXPECT_EQ(received()[5][2], Value(static_cast<int>(0x80000000u)));  // 2^31 arrives negative
  EXPECT_TRUE(connection.close());
  EXPECT_EQ(dropped(), 0u);
  EXPECT_TRUE(home.logged("Skipping call to connection dropped callback because close() has been called."));
  EXPECT_EQ(home.loggedCount("Starting Python process took "), 1u);
}

TEST_F(ConnectionTest, StartupAndCloseKeepTheirFixedOrder) {
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "echo", 1);
  ASSERT_TRUE(pumpUntilReceived(1));
  // A second start ends the running link first: sender before receiver, the socket last.
  size_t mark = home.log().size();
  ASSERT_TRUE(start(sampleCore()));
  // Whether the core is still running at the reap depends on timing.
  const std::vector<std::string> reap = {"waitpid returned unexpected value: "};
  EXPECT_EQ(testThreadLines(home.log().substr(mark), reap),
            (std::vector<std::string>{
                "Starting up connection.", "Enter.", "Setting shutdown event.",
                "About to join sender.", "Came back from join sender.", "Deleted sender.",
                "About to join receiver.", "Came back from join receiver.", "Deleted receiver.",
                "Enter.", "Return.", "Return.", "About to (re)initialize connection.",
                "Created thread Recv.", "Created thread Send.", "Connection started successfully."}));
  send("{}", "echo", 2);
  ASSERT_TRUE(pumpUntilReceived(2));
  mark = home.log().size();
  EXPECT_TRUE(connection.close());
  EXPECT_TRUE(connection.close());  // nothing left to join
  EXPECT_EQ(testThreadLines(home.log().substr(mark), reap),
            (std::vector<std::string>{
                "Enter.", "Setting shutdown event.", "About to join sender.",
                "Came back from join sender.", "Deleted sender.", "About to join receiver.",
                "Came back from join receiver.", "Deleted receiver.", "Enter.", "Return.",
                "Return.", "Enter.", "Enter.", "Return.", "Return."}));
}

TEST_F(ConnectionTest, CoreArgumentsAndInstanceFileReachTheCore) {
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "stat", 2);
  ASSERT_TRUE(pumpUntilReceived(1));
  const std::string stat = received()[0][0].asString();
  EXPECT_NE(stat.find("\"argv\": [\"" + conntest::sampleCoreDirectory() +
                      "/Code/tarsel/startup.py\", \"" + home.pluginDirectory() +
                      "\", \"one\", \"two\", \"http://127.0.0.1:8080\", \"p\", \"n\"]"),
            std::string::npos) << stat;
  EXPECT_NE(stat.find("\"optimize\": 2"), std::string::npos) << stat;
  EXPECT_NE(stat.find("\"ignore_environment\": 1"), std::string::npos) << stat;
  std::string components;
  (void)tarsel_paths::getIncludedComponentsDirectory(components);
  EXPECT_NE(stat.find("\"included_components\": \"" + components + "\""), std::string::npos) << stat;
}

TEST_F(ConnectionTest, BurstIsPostedOnceEachInOrderThenDropped) {
  ASSERT_TRUE(start(sampleCore()));
  send("{\"count\":3}", "burst", 0);
  send("{\"status\":0}", "exit", 0);
  ASSERT_TRUE(pumpUntilDropped());
  browser.pump();
  ASSERT_EQ(received().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received()[i][0], Value("{\"n\": " + std::to_string(i + 1) + "}"));
    EXPECT_EQ(received()[i][2], Value(i + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"receive burst", "receive burst", "receive burst", "dropped"}));
  EXPECT_TRUE(home.logged("Request call to connection dropped callback."));
  EXPECT_TRUE(home.logged("Came back from call to connection dropped callback."));
  EXPECT_TRUE(connection.close());
  EXPECT_EQ(dropped(), 1u);
}

TEST_F(ConnectionTest, BadInputFromTheCoreDropsTheLink) {
  struct Case {
    const char* name;
    std::string raw;
    bool close;
    const char* line;
  };
  const Case cases[] = {
      {"L = 0", be32(0), false, "Bad message format, unable to retrieve JSON."},
      {"L = 4 without a second zero", be32(4) + std::string("abc\0", 4), false,
       "Bad message format, unable to retrieve class name."},
      {"one version byte short", be32(7) + std::string("a\0b\0\0\0\0", 7), false,
       "Bad message format, unable to retrieve version."},
      {"huge announced length", be32(0xFFFFFFF0u) + "{}", true, "Failed reading message data."},
      {"closes mid-frame", be32(11) + "{}", true, "Failed reading message data."},
      {"garbage", "Traceback (most recent call last):\n", true, "Failed reading message data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    const size_t before = dropped();
    const size_t linesBefore = home.loggedCount(c.line);
    ASSERT_TRUE(start(sampleCore()));
    send(std::string("{\"hex\":\"") + hex(c.raw) + "\",\"close\":" + (c.close ? "true" : "false") + "}",
         "raw", 0);
    ASSERT_TRUE(browser.pumpUntil([&] { return dropped() > before; }, std::chrono::seconds(20)));
    EXPECT_EQ(home.loggedCount(c.line), linesBefore + 1);
    EXPECT_EQ(order, std::vector<std::string>{"dropped"});
    EXPECT_TRUE(connection.close());
  }
}

TEST_F(ConnectionTest, CoreThatCannotBeStartedCallsNothing) {
  // core-instance.json cannot be written: a directory is in its place.
  ASSERT_EQ(mkdir((home.pluginDirectory() + "/core-instance.json").c_str(), 0700), 0);
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "echo", 1);
  EXPECT_TRUE(conntest::eventually([&] { return home.logged("SendThread exiting because connection->waitForInit() returned false."); }));
  EXPECT_TRUE(conntest::eventually([&] { return home.logged("ReceiveThread exiting."); }));
  EXPECT_TRUE(connection.close());
  browser.pump();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(home.logged("Unable to start Core process."));
  EXPECT_TRUE(home.logged("connection->initConnection() returned false"));
  EXPECT_EQ(home.loggedCount("Starting Python process took "), 1u);
  // The message queued meanwhile is freed by the next start (the leak check would see it).
  rmdir((home.pluginDirectory() + "/core-instance.json").c_str());
  ASSERT_TRUE(start(sampleCore()));
  EXPECT_TRUE(connection.queue.empty());
}

TEST_F(ConnectionTest, ConnectWithoutProcessInformationEndsAsAFailedStart) {
  // After a link that did start, so a stale "started" cannot let the sender through.
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "echo", 1);
  ASSERT_TRUE(pumpUntilReceived(1));
  order.clear();
  ASSERT_TRUE(start(nullptr));
  send("{}", "echo", 2);
  EXPECT_TRUE(conntest::eventually([&] { return home.logged("SendThread exiting because connection->waitForInit() returned false."); }));
  EXPECT_TRUE(connection.close());
  browser.pump();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(home.logged("No core process information, nothing to start."));
  EXPECT_FALSE(home.logged("Quiting main loop because sendMessage returned false."));
}

TEST_F(ConnectionTest, MissingProgramStartsAndThenDrops) {
  ASSERT_TRUE(start(program(home.root() + "/nowhere/plumocore")));
  ASSERT_TRUE(pumpUntilDropped());
  EXPECT_TRUE(home.logged("connection->_initConnection() returned true"));
  EXPECT_TRUE(home.logged(" >Child] plugin/ProcessStream_posix.cpp, startProcess ("));
  EXPECT_TRUE(home.logged("): execv failed, errno 2\n"));
  EXPECT_TRUE(connection.close());
}

TEST_F(ConnectionTest, StartupTwiceEndsTheFirstLink) {
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "stat", 1);
  ASSERT_TRUE(pumpUntilReceived(1));
  const std::string stat = received()[0][0].asString();
  const pid_t firstCore = std::stoi(stat.substr(stat.find("\"pid\": ") + 7));
  ASSERT_TRUE(start(sampleCore()));
  EXPECT_EQ(home.loggedCount("Came back from join sender."), 1u);
  EXPECT_EQ(home.loggedCount("Came back from join receiver."), 1u);
  EXPECT_TRUE(conntest::eventually([&] { return kill(firstCore, 0) != 0; }));  // ended and reaped
  send("{}", "echo", 7);
  ASSERT_TRUE(pumpUntilReceived(2));
  EXPECT_EQ(received()[1][2], Value(7));
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(ConnectionTest, ReceiveCallbackThatIsNotAFunctionIsLoggedAndReadingGoesOn) {
  JsValue notAFunction("not a function");
  notAFunction.setInstance(instance.npp());
  ASSERT_TRUE(startWith(sampleCore(), notAFunction, callback(onDropped)));
  send("{}", "echo", 1);
  send("{}", "echo", 2);
  send("{}", "exit", 0);
  ASSERT_TRUE(pumpUntilDropped());
  EXPECT_EQ(home.loggedCount("Got JsValueException when calling receive callback."), 2u);
}

TEST_F(ConnectionTest, MessagesHandedOffBeforeCloseSkipTheirPageCalls) {
  ASSERT_TRUE(start(sampleCore()));
  send("{\"count\":3}", "burst", 0);
  ASSERT_TRUE(conntest::eventually([] { return ReceiveThread::waitingMessages() >= 3; }));
  EXPECT_TRUE(connection.close());
  browser.pump();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(home.loggedCount("Skipping receive callback because callbacks are cancelled."), 3u);
  EXPECT_EQ(ReceiveThread::waitingMessages(), 0u);
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

// What arrives while the page is busy waits for one posted call, which still gives each
// message its own page call, in order.
TEST_F(ConnectionTest, MessagesThatArriveWhileThePageIsBusyShareOnePostedCall) {
  ASSERT_TRUE(start(sampleCore()));
  send("{\"count\":200}", "burst", 0);
  ASSERT_TRUE(conntest::eventually([] { return ReceiveThread::waitingMessages() >= 200; }));
  EXPECT_EQ(MainThreadPoster::pendingCount(), 1u);
  ASSERT_TRUE(pumpUntilReceived(200));
  ASSERT_EQ(received().size(), 200u);
  for (size_t i = 0; i < received().size(); ++i) {
    EXPECT_EQ(received()[i][2], Value(static_cast<int>(i + 1)));
  }
  EXPECT_EQ(ReceiveThread::waitingMessages(), 0u);
}

TEST_F(ConnectionTest, BlocksTheBrowserDropsWithItsInstanceAreNoLeak) {
  ASSERT_TRUE(start(sampleCore()));
  send("{\"count\":3}", "burst", 0);
  ASSERT_TRUE(conntest::eventually([] { return ReceiveThread::waitingMessages() >= 3; }));
  browser.destroyInstance(instance);  // the browser forgets the queued calls
  EXPECT_TRUE(connection.close());
  browser.pump();
  // One posted call takes the three messages that arrived before the page ran.
  EXPECT_GE(browser.droppedCalls(), 1u);
  EXPECT_TRUE(order.empty());  // and the leak checker at exit sees nothing lost
}

TEST_F(ConnectionTest, PageMayEndOrRestartTheLinkFromItsCallbacks) {
  // The receive callback disconnects; the dropped callback of the next link starts a new one.
  ObjectRef closing = browser.newFunction([this](const std::vector<Value>&) {
    EXPECT_TRUE(connection.close());
    return Value();
  });
  int restarts = 0;
  ObjectRef restarting = browser.newFunction([&](const std::vector<Value>&) {
    ++restarts;
    EXPECT_TRUE(startWith(sampleCore(), callback(onReceive), callback(onDropped)));
    return Value();
  });
  ASSERT_TRUE(startWith(sampleCore(), callback(closing), callback(onDropped)));
  send("{\"count\":3}", "burst", 0);
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(closing).size() == 1; }));
  browser.pump();
  EXPECT_EQ(browser.callsOf(closing).size(), 1u);  // the other two were cancelled by close
  ASSERT_TRUE(startWith(sampleCore(), callback(onReceive), callback(restarting)));
  send("{}", "exit", 0);
  ASSERT_TRUE(browser.pumpUntil([&] { return restarts == 1; }));
  send("{}", "echo", 5);
  ASSERT_TRUE(pumpUntilReceived(1));
  EXPECT_EQ(received()[0][2], Value(5));
}

TEST_F(ConnectionTest, CloseDoesNotWaitForACoreThatStoppedReading) {
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "stall", 0);
  for (int i = 0; i < 8; ++i) {
    send(std::string(4 * 1024 * 1024, 'x'), "echo", 1);  // far beyond the socket's buffers
  }
  ASSERT_TRUE(conntest::eventually([&] { return home.loggedCount("SendThread received notification") == 1; }));
  EXPECT_TRUE(closesWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(home.logged("Came back from join sender."));
}

// The hostile core's floods (examples/echocore/hostilecore.cpp): close returns while it sends
// as fast as it can, whether the page has been taking messages or not.
TEST_F(ConnectionTest, CloseReturnsWhileTheCoreFloods) {
  for (const char* mode : {"flood-small", "flood-1k"}) {
    SCOPED_TRACE(mode);
    auto* info = program(std::string(TARSEL_BINARY_DIR) +
                         "/examples/echocore/hostile/Python/bin/plumocore");
    info->arguments[5] = mode;
    ASSERT_TRUE(start(info));
    ASSERT_TRUE(browser.pumpUntil([&] { return order.size() >= 3000; }));
    EXPECT_TRUE(closesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(connection.queuedBytes(), 0u);
    browser.pump();
    order.clear();
  }
}

// Against a core that never reads, the queue stops at its cap and close empties it.
TEST_F(ConnectionTest, QueueToACoreThatNeverReadsIsCappedAndFreedByClose) {
  auto* info = program(std::string(TARSEL_BINARY_DIR) +
                       "/examples/echocore/hostile/Python/bin/plumocore");
  info->arguments[5] = "never-read";
  ASSERT_TRUE(start(info));
  ASSERT_TRUE(pumpUntilReceived(1));
  const std::string text(1 << 20, 'x');
  size_t accepted = 0;
  for (;;) {
    auto* message = new JsonMessage(text, "echo", 1);
    if (!connection.enqueue(message)) {
      delete message;
      break;
    }
    ++accepted;
    ASSERT_LT(accepted, 1000u);
  }
  EXPECT_LE(connection.queuedBytes(), CoreConnection::kMaxQueuedBytes);
  EXPECT_GE(accepted, 200u);  // 256 MiB, less what the sockets took
  EXPECT_TRUE(closesWithin(std::chrono::seconds(10)));
  EXPECT_EQ(connection.queuedBytes(), 0u);
  EXPECT_TRUE(connection.queue.empty());
}

// A message larger than the queue's cap is refused whole, whether it would have been written
// at once or queued, and not a byte of it reaches the core: the next message still arrives.
TEST_F(ConnectionTest, MessageAboveTheQueueCapIsRefusedAndNothingOfItIsSent) {
  ASSERT_TRUE(start(program(conntest::echoCoreProgram())));
  send("{}", "first", 0);
  ASSERT_TRUE(pumpUntilReceived(1));  // the core is up and the queue empty
  // The first message may have gone out at once or through the queue.
  const size_t sentBefore = connection.sentAtOnce();
  const std::string huge(CoreConnection::kMaxQueuedBytes + 1, 'x');
  EXPECT_FALSE(connection.send(huge, "echo", 1));
  auto* message = new JsonMessage(huge, "echo", 2);
  EXPECT_FALSE(connection.enqueue(message));
  delete message;
  EXPECT_EQ(connection.queuedBytes(), 0u);
  EXPECT_EQ(connection.sentAtOnce(), sentBefore);
  send("{}", "after", 3);
  ASSERT_TRUE(pumpUntilReceived(2));
  EXPECT_EQ(order.back(), "receive after");
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(ConnectionTest, SendsFromTheCallersBytesKeepTheirOrderAndBytes) {
  sendsKeepTheirOrderAndBytes(true);
}

TEST_F(ConnectionTest, HandedOverMessagesKeepTheirOrderAndBytes) {
  sendsKeepTheirOrderAndBytes(false);
}

// After the first frame of a turn, small ones are gathered and written together at its end;
// they reach the core whole and in order, also around frames too big to gather, and from the
// caller's bytes, which may change once the call returns.
TEST_F(ConnectionTest, SmallMessagesOfOneTurnGoOutTogetherInOrder) {
  ASSERT_TRUE(start(program(conntest::echoCoreProgram())));
  send("{}", "first", 0);
  ASSERT_TRUE(pumpUntilReceived(1));  // a turn has passed: the page's loop runs posted tasks
  constexpr int kMessages = 300;
  auto textOf = [](int i) {
    const size_t size = i % 50 == 49 ? 200 * 1024 : static_cast<size_t>(1 + (i * 37) % 3000);
    return std::string(size, static_cast<char>('a' + i % 26));
  };
  bool gathered = false;
  for (int i = 1; i <= kMessages; ++i) {
    std::string text = textOf(i);
    ASSERT_TRUE(connection.send(text, "m" + std::to_string(i), i));
    text.assign(text.size(), '#');
    gathered = gathered || connection.gatheredBytes() > 0;
  }
  EXPECT_TRUE(gathered);
  ASSERT_TRUE(pumpUntilReceived(1 + kMessages));
  EXPECT_EQ(connection.gatheredBytes(), 0u);
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_EQ(order[i], "receive m" + std::to_string(i));
    EXPECT_TRUE(received()[i][0].asString() == textOf(i)) << "message " << i;
  }
  EXPECT_EQ(dropped(), 0u);
}

// What was gathered in the turn that closes the link still goes out, after what went out at
// once and in order: close writes it before it stops the link.
TEST_F(ConnectionTest, MessagesGatheredBeforeCloseReachTheCore) {
  ASSERT_TRUE(start(program(conntest::testCore("recordcore"))));
  send("{}", "echo", 0);  // 16 bytes, echoed: the one reply
  ASSERT_TRUE(pumpUntilReceived(1));
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    const JsonMessage m("{\"n\":" + std::to_string(i) + "}", "later", i);
    ASSERT_TRUE(connection.send(m.json, m.className, m.version));
    expected += jsonframe::encode(m);
  }
  EXPECT_GT(connection.gatheredBytes(), 0u);
  EXPECT_TRUE(connection.close());
  EXPECT_EQ(connection.gatheredBytes(), 0u);
  const std::string record = home.pluginDirectory() + "/received";
  ASSERT_TRUE(conntest::eventually([&] { return testsupport::readFileIfAny(record).has_value(); }));
  EXPECT_EQ(hex(testsupport::readFile(record)), hex(expected));
}

// Gathered frames count against the queue's room as they are gathered: when the socket does not
// take them all, their rest is queued without passing the page's figure, however little room
// the page's other links have left.
TEST_F(ConnectionTest, GatheredFramesStayWithinThePagesQueuedFigure) {
  PageBudget::Limits limits = PageBudget::builtLimits();
  limits.queuedBytes = size_t{4} << 20;
  const auto page = boost::make_shared<PageBudget>(limits);
  connection.setBudget(page);
  auto* info = program(std::string(TARSEL_BINARY_DIR) +
                       "/examples/echocore/hostile/Python/bin/plumocore");
  info->arguments[5] = "never-read";
  ASSERT_TRUE(start(info));
  ASSERT_TRUE(pumpUntilReceived(1));  // a turn has passed: frames are gathered from now on
  const size_t others = limits.queuedBytes - (size_t{70} << 10);  // what other links queued
  ASSERT_TRUE(page->takeQueued(others));
  const std::string text(60000, 'x');
  size_t accepted = 0;
  while (connection.send(text, "echo", 1)) {
    ++accepted;
    ASSERT_LT(accepted, 100000u);
    ASSERT_LE(page->queuedBytes(), limits.queuedBytes) << "after message " << accepted;
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(page->queuedBytes(), limits.queuedBytes);
  EXPECT_TRUE(closesWithin(std::chrono::seconds(10)));
  page->releaseQueued(others);
  EXPECT_EQ(page->queuedBytes(), 0u);
}

// The main thread writes a big frame's rest while the core takes it (or hands what is left
// over once its time is up): the same order and bytes either way.
TEST_F(ConnectionTest, SendsThatWaitForTheCoreKeepTheirOrderAndBytes) {
  sendsKeepTheirOrderAndBytes(true, true);
}

TEST_F(ConnectionTest, DroppedCallbackThatThrowsIsLogged) {
  browser.failCalls(testbrowser::Api::InvokeDefault);
  ASSERT_TRUE(start(sampleCore()));
  send("{}", "exit", 0);
  ASSERT_TRUE(browser.pumpUntil([&] {
    return home.logged("Received exception when calling connection dropped callback.");
  }, std::chrono::seconds(20)));
  browser.clearFailures();
}

}  // namespace
