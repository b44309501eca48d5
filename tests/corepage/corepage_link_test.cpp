// The Core object end to end through the test browser: a page starts a real core process (the
// test core of tests/corepage/cores, on a real socket pair), messages flow both ways, and the
// end of the link reaches the page as a user's page sees it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "corepage_support.h"

namespace {

using corepage::DataHome;
using corepage::LogSince;
using corepage::PageCallbacks;
using testbrowser::Api;
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
namespace fs = std::filesystem;

// Google Test takes ownership of the environment, so the new has no matching delete. The pointer
// exists so that the registration runs while statics are initialised, before the tests start.
const ::testing::Environment* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome);

testbrowser::InstanceOptions pageAt(const std::string& url) {
  testbrowser::InstanceOptions options;
  options.pageUrl = url;
  return options;
}

// Fixture for one page with one Core object that is created but not yet started. A test normally
// calls useCore(), then startup(), then send(), and pumps the browser until the expected events
// have arrived. Posted calls run only when the test pumps, so a test can also look at the queue
// before anything is delivered.
class CorePageLink : public ::testing::Test {
 protected:
  // The default argument lets Google Test build the fixture without arguments, while a derived
  // fixture can hand other options to the browser, which has to get them at construction.
  explicit CorePageLink(testbrowser::Options options = testbrowser::Options())
      : browser(options) {}

  // A fatal failure here keeps the test body from running, so the tests may use plugin and core
  // without checking them again.
  void SetUp() override {
    corepage::resetPluginDir();
    instance = &browser.createInstance(pageAt("http://127.0.0.1:8080/app/index.html"));
    plugin = instance->scriptableObject();
    ASSERT_TRUE(plugin);
    core = createCore();
    ASSERT_TRUE(core);
  }
  // Runs before the fixture's members are destroyed, and also after a failed ASSERT in the test.
  // Some tests have emptied one of these references by then; assigning an empty one again does no
  // harm.
  void TearDown() override {
    core = {};
    other = {};
    plugin = {};
  }

  // Gives an empty reference when createModule returned something other than an object, so that
  // the caller's check fails instead of asObject() being called on a wrong value.
  ObjectRef createCore() {
    const CallResult r = browser.invoke(plugin, "createModule", {"Core"});
    return r.value.isObject() ? r.value.asObject() : ObjectRef();
  }
  // Has to come before startup(), since SetUp resets the plug-in directory. The returned directory
  // is the core's own tree, where tests find args.txt and the startup script. With withProgram
  // false the script is there but the program to execute is not.
  fs::path useCore(const std::string& scriptName = "startup.py", bool withProgram = true) {
    const fs::path dir = corepage::makeCore(tmp.path(), scriptName, withProgram);
    corepage::installCore(dir);
    return dir;
  }
  // A true result does not mean that a core is running: CoreThatCannotBeStartedCallsNothing and
  // MissingProgramDropsTheLink both get true here and see the failure later. The default flags,
  // true and false, reach the core as "d" and "n".
  CallResult startup(const ObjectRef& on, PageCallbacks& page, Value text1 = "first",
                     Value text2 = "second", Value flag1 = true, Value flag2 = false) {
    return browser.invoke(on, "startup",
                          {Value(page.onMessage), Value(page.onDropped), text1, text2, flag1, flag2});
  }
  // Expects acceptance, not delivery: sendMessage also returns true with no link at all, and the
  // message may be discarded later. Tests that care about delivery wait for the reply.
  void send(const ObjectRef& on, const std::string& json, const std::string& className,
            Value version) {
    const CallResult r = browser.invoke(on, "sendMessage", {json, className, version});
    EXPECT_EQ(r.value, Value(true)) << r;
  }
  // Drops count as events as well as messages. The wait ends at n or more, so tests compare the
  // whole events vector afterwards to notice a surplus.
  [[nodiscard]] bool waitForEvents(PageCallbacks& page, size_t n) {
    return browser.pumpUntil([&] { return page.events.size() >= n; });
  }
  [[nodiscard]] bool waitForLog(const LogSince& log, const std::string& line) {
    return browser.pumpUntil([&] { return log.has(line); });
  }
  // Waits for n posted calls without running them (pumping would). The browser offers no wait
  // that leaves them queued, so this polls.
  void waitForPendingCalls(size_t n) {
    // Running out of time is not reported here; callers check pendingCalls() themselves right
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (browser.pendingCalls() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A round trip over a second Core of the same instance: every call posted before its reply
  // has run once it is back.
  void roundTripOnOtherCore() {
    // An ASSERT that fails in this helper leaves only the helper. The failure is recorded, but the
    // calling test goes on with its next line.
    PageCallbacks page2(browser);
    other = createCore();
    ASSERT_EQ(startup(other, page2).value, Value(true));
    send(other, "{}", "echo", 77);
    ASSERT_TRUE(waitForEvents(page2, 1)) << page2.describe();
    // Spelled out by hand rather than built with msg(), which pins the text form of an event
    // independently of describe().
    EXPECT_EQ(page2.events[0], "string \"echo\" int 77 string \"{}\"");
    EXPECT_EQ(browser.invoke(other, "disconnect").value, Value(true));
    other = {};
  }
  // Builds the text that page.events holds for one message: class name, version, JSON. That is not
  // the order of sendMessage, which takes the JSON first. For example msg("echo", 1, "{}") gives
  // string "echo" int 1 string "{}".
  static std::string msg(const std::string& className, int version, const std::string& json) {
    return Value(className).describe() + " " + Value(version).describe() + " " +
           Value(json).describe();
  }

  testsupport::TempDir tmp;
  // Members are destroyed in reverse order, so the place of this one matters: the object
  // references and page, declared below, go before the browser they belong to, and tmp, declared
  // above, keeps the core's files until the browser is gone.
  testbrowser::Browser browser;
  testbrowser::Instance* instance = nullptr;
  ObjectRef plugin;
  ObjectRef core;
  ObjectRef other;
  PageCallbacks page{browser};
};

TEST_F(CorePageLink, MessagesFlowBothWaysInOrderAndTheCoreGetsItsArguments) {
  const fs::path coreDir = useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  // Queued at once, before the core is up: sent in order when it is.
  send(core, "{\"n\":1}", "echo", 1);
  // The escapes are UTF-8 bytes, two for each accented letter. A hex escape takes in every hex
  // digit that follows it, so these literals work because the next letters, t and s, are not hex
  // digits.
  send(core, "{\"text\":\"\xc3\xa9t\xc3\xa9\"}", "Cl\xc3\xa4ss", 2);
  // The edge values together: empty JSON, empty class name and the largest signed 32-bit version.
  send(core, "", "", 2147483647);
  ASSERT_TRUE(waitForEvents(page, 3)) << page.describe();
  EXPECT_EQ(page.events, (std::vector<std::string>{
                             msg("echo", 1, "{\"n\":1}"),
                             msg("Cl\xc3\xa4ss", 2, "{\"text\":\"\xc3\xa9t\xc3\xa9\"}"),
                             msg("", 2147483647, "")}));
  // Eleven arguments: 0 is the program, 1 to 3 its options, 4 the script, 5 the plug-in directory,
  // 6 and 7 the two texts, 8 the page's base address, 9 and 10 the flags. The base is the page URL
  // cut before its last slash, so /app/index.html leaves /app. The file is read after the replies,
  // when the core is known to have started.
  const std::vector<std::string> expected = {
      (coreDir / "Python" / "bin" / "plumocore").string(),
      "-E", "-OO", "-B",
      (coreDir / "Code" / "tarsel" / "startup.py").string(),
      DataHome::pluginDir().string(),
      "first", "second",
      "http://127.0.0.1:8080/app",
      "d", "n"};
  EXPECT_EQ(testsupport::lines(testsupport::readFile(coreDir / "args.txt")), expected);
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  EXPECT_EQ(page.dropped(), 0u);
}

TEST_F(CorePageLink, BaseAddressFlagsAndConvertedTextsReachTheCore) {
  struct Case {
    const char* pageUrl;
    Value text1, text2, flag1, flag2;
    std::vector<std::string> tail;  // arguments 6 to 10
  };
  // Texts and flags are converted as JavaScript would: 5 becomes "5", null becomes "null", and a
  // flag counts by its truthiness. So 0 gives "p" and 2 gives "d" for the first flag, while "yes"
  // gives "c" and null gives "n" for the second.
  const Case cases[] = {
      {"http://localhost:8080/app/index.html", "a b", "", false, true,
       {"a b", "", "http://localhost:8080/app", "p", "c"}},
      {"http://127.0.0.1/", 5, Value::null(), 0, "yes", {"5", "null", "http://127.0.0.1", "p", "c"}},
      {"http://localhost/deep/er/page.html", true, Value::undefined(), 2, Value::null(),
       {"true", "undefined", "http://localhost/deep/er", "d", "n"}},
      {"file:///srv/pages/demo.html", "x", "y", true, true,
       {"x", "y", "file:///srv/pages", "d", "c"}},
      // Hash-routed and query pages: the base is the page's directory, nothing of the rest.
      {"http://localhost:8080/app/index.html#/inbox", "", "", false, false,
       {"", "", "http://localhost:8080/app", "p", "n"}},
      {"http://localhost:8080/app/index.html?next=/inbox", "", "", false, false,
       {"", "", "http://localhost:8080/app", "p", "n"}},
      {"http://localhost:8080/app/index.html?u=//evil.example", "", "", false, false,
       {"", "", "http://localhost:8080/app", "p", "n"}},
  };
  const fs::path coreDir = useCore();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.pageUrl);
    // The base address comes from the page URL, which is fixed when the instance is created, so
    // each case needs an instance of its own.
    testbrowser::Instance& inst = browser.createInstance(pageAt(c.pageUrl));
    ObjectRef pluginHere = inst.scriptableObject();
    ObjectRef coreHere = browser.invoke(pluginHere, "createModule", {"Core"}).value.asObject();
    PageCallbacks here(browser);
    ASSERT_EQ(startup(coreHere, here, c.text1, c.text2, c.flag1, c.flag2).value, Value(true));
    send(coreHere, "{}", "echo", 1);
    ASSERT_TRUE(waitForEvents(here, 1)) << here.describe();
    const std::vector<std::string> args =
        testsupport::lines(testsupport::readFile(coreDir / "args.txt"));
    // Guards the iterator arithmetic below, and shows that the file holds one start's arguments
    // rather than those of several cases added up.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()), c.tail);
    EXPECT_EQ(browser.invoke(coreHere, "disconnect").value, Value(true));
  }
}

TEST_F(CorePageLink, ThreeQuickRepliesArePostedOnceEachInOrder) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{\"count\":3}", "burst", 0);
  ASSERT_TRUE(waitForEvents(page, 3)) << page.describe();
  send(core, "{}", "echo", 9);  // any duplicate would run before this reply
  ASSERT_TRUE(waitForEvents(page, 4)) << page.describe();
  browser.pump();
  EXPECT_EQ(page.events, (std::vector<std::string>{msg("burst", 0, "{\"i\": 0}"),
                                                   msg("burst", 1, "{\"i\": 1}"),
                                                   msg("burst", 2, "{\"i\": 2}"),
                                                   msg("echo", 9, "{}")}));
}

TEST_F(CorePageLink, VersionsAboveTheSignedRangeArriveNegative) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  struct Case {
    uint32_t sent;
    int seen;
  };
  // The core's version is an unsigned 32-bit number and the page sees the same bits as signed:
  // 2147483648 arrives as -2147483648 and 4294967295 as -1. The lowest int is written as a
  // subtraction because 2147483648 itself does not fit an int.
  const Case cases[] = {{2147483648u, -2147483647 - 1}, {4294967295u, -1}, {2147483647u, 2147483647},
                        {0u, 0}};
  for (const Case& c : cases) {
    // The version wanted back travels inside the JSON, because sendMessage's own version argument
    // could not carry the values above the signed range as an int.
    send(core, "{\"version\":" + std::to_string(c.sent) + "}", "version", 0);
  }
  ASSERT_TRUE(waitForEvents(page, 4)) << page.describe();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "version " << cases[i].sent);
    EXPECT_EQ(page.messages[i][2], Value(cases[i].seen));
  }
}

TEST_F(CorePageLink, CoreExitingByItselfCallsDroppedOnceAfterItsMessages) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  send(core, "{}", "exit", 0);
  send(core, "{}", "echo", 2);  // never answered
  ASSERT_TRUE(waitForEvents(page, 2)) << page.describe();
  // The wait above ends at the second event, so a repeated dropped callback could still be queued.
  // The round trip gives it time to run before the events are compared.
  roundTripOnOtherCore();
  browser.pump();
  EXPECT_EQ(page.events, (std::vector<std::string>{msg("echo", 1, "{}"), "dropped"}));
  // The dropped link can be started again.
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 3);
  ASSERT_TRUE(waitForEvents(page, 3)) << page.describe();
  EXPECT_EQ(page.events[2], msg("echo", 3, "{}"));
}

TEST_F(CorePageLink, DisconnectEndsTheCoreWithoutDroppedCallback) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  const std::vector<int> pids = corepage::corePids();
  ASSERT_EQ(pids.size(), 1u);
  const LogSince log;
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  EXPECT_TRUE(corepage::waitForExit(pids[0])) << "the core did not end on end-of-file";
  roundTripOnOtherCore();
  browser.pump();
  EXPECT_EQ(page.dropped(), 0u);
  // The log line shows that the end of the link was noticed and its callback held back, which a
  // count of zero drops alone would not prove.
  EXPECT_TRUE(log.has("Skipping call to connection dropped callback because close() has been called."))
      << log.text();
  // A second disconnect, with no link left, still returns true.
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
}

TEST_F(CorePageLink, StartupTwiceEndsTheFirstCoreAndTalksToTheSecond) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  PageCallbacks second(browser);
  ASSERT_EQ(startup(core, second).value, Value(true));
  send(core, "{}", "echo", 2);
  ASSERT_TRUE(waitForEvents(second, 1)) << second.describe();
  const std::vector<int> pids = corepage::corePids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_TRUE(corepage::waitForExit(pids[0])) << "the first core did not end";
  browser.pump();
  // The first page got its one reply and no "dropped": a link replaced by a new startup ends as
  // quietly as one closed by disconnect.
  EXPECT_EQ(page.events, (std::vector<std::string>{msg("echo", 1, "{}")}));
  EXPECT_EQ(second.events, (std::vector<std::string>{msg("echo", 2, "{}")}));
}

TEST_F(CorePageLink, MessagesQueuedWithoutALinkAreDiscardedByTheNextStartup) {
  useCore();
  send(core, "{}", "echo", 1);  // no link yet: queued, then discarded
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 2);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  send(core, "{}", "echo", 3);
  ASSERT_TRUE(waitForEvents(page, 2)) << page.describe();
  // Had the early message been kept, version 1 would stand first here. The second exchange gives a
  // late copy the chance to show up.
  EXPECT_EQ(page.events, (std::vector<std::string>{msg("echo", 2, "{}"), msg("echo", 3, "{}")}));
}

TEST_F(CorePageLink, CoreThatCannotBeStartedCallsNothing) {
  useCore();
  // core-instance.json cannot be written when a directory stands in its place.
  fs::create_directories(DataHome::pluginDir() / "core-instance.json");
  const LogSince log;
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  // The failure comes after startup has returned and calls nothing on the page, so the log is the
  // one thing to wait for.
  ASSERT_TRUE(waitForLog(log, "ReceiveThread exiting."));
  EXPECT_TRUE(log.has("Unable to create per-instance process configuration file ")) << log.text();
  EXPECT_TRUE(log.has("Unable to start Core process."));
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  browser.pump();
  EXPECT_EQ(browser.pendingCalls(), 0u);
  EXPECT_TRUE(page.events.empty());
  EXPECT_TRUE(corepage::corePids().empty());
}

TEST_F(CorePageLink, MissingProgramDropsTheLink) {
  useCore("startup.py", /*withProgram=*/false);
  const LogSince log;
  ASSERT_EQ(startup(core, page).value, Value(true));
  // Unlike a core that fails before its process is made, a failed execv does reach the page as a
  // drop. Errno 2 is ENOENT, no such file.
  ASSERT_TRUE(browser.pumpUntil([&] { return page.dropped() == 1; }));
  EXPECT_TRUE(log.has("execv failed, errno 2")) << log.text();
  EXPECT_EQ(page.events, (std::vector<std::string>{"dropped"}));
}

TEST_F(CorePageLink, OnlyStartupPyoIsFoundAfterTwoMisses) {
  const fs::path coreDir = useCore("startup.pyo");
  const LogSince log;
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 5);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  EXPECT_EQ(page.events[0], msg("echo", 5, "{}"));
  const std::string base = (coreDir / "Code" / "tarsel" / "startup.py").string();
  EXPECT_EQ(log.count("Haven't found startup script yet, looked for: "), 2u) << log.text();
  // The newline is part of the match: the path ending in .py is a prefix of the .pyc and .pyo
  // paths, so without it this check would also accept their lines.
  EXPECT_TRUE(log.has("Haven't found startup script yet, looked for: " + base + "\n"));
  EXPECT_TRUE(log.has("Haven't found startup script yet, looked for: " + base + "c\n"));
  EXPECT_TRUE(log.has("Found startup script: " + base + "o\n"));
  EXPECT_EQ(testsupport::lines(testsupport::readFile(coreDir / "args.txt")).at(4), base + "o");
}

TEST_F(CorePageLink, StartupPyWinsOverCompiledForms) {
  const fs::path coreDir = useCore("startup.py");
  testsupport::writeFile(coreDir / "Code" / "tarsel" / "startup.pyc", "not used");
  const LogSince log;
  ASSERT_EQ(startup(core, page).value, Value(true));
  // Nothing waits or pumps after startup, so these checks rely on the script being looked up
  // before startup returns.
  EXPECT_EQ(log.count("Haven't found startup script yet"), 0u);
  EXPECT_TRUE(log.has("Found startup script: " +
                      (coreDir / "Code" / "tarsel" / "startup.py").string() + "\n"));
}

TEST_F(CorePageLink, ReceiveCallbackThatIsNotAFunctionIsLoggedAndReadingGoesOn) {
  useCore();
  const LogSince log;
  const CallResult r = browser.invoke(
      core, "startup", {5, Value(page.onDropped), "a", "b", false, false});
  ASSERT_EQ(r.value, Value(true)) << r;
  send(core, "{}", "echo", 1);
  send(core, "{}", "echo", 2);
  send(core, "{}", "exit", 0);
  ASSERT_TRUE(browser.pumpUntil([&] { return page.dropped() == 1; }));
  // One line for each echo. The drop that follows shows that the link read on to the core's exit
  // after both failures.
  EXPECT_EQ(log.count("Got JsValueException when calling receive callback."), 2u) << log.text();
  EXPECT_EQ(page.events, (std::vector<std::string>{"dropped"}));
}

TEST_F(CorePageLink, ConnectReturnsTrueAndNothingFollows) {
  // With a core installed, the empty list of processes at the end shows that connect itself starts
  // none.
  useCore();
  const LogSince log;
  const CallResult r = browser.invoke(core, "connect", {Value(page.onMessage), Value(page.onDropped)});
  EXPECT_EQ(r.value, Value(true)) << r;
  ASSERT_TRUE(waitForLog(log, "ReceiveThread exiting."));
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  browser.pump();
  EXPECT_TRUE(page.events.empty());
  EXPECT_TRUE(corepage::corePids().empty());
}

TEST_F(CorePageLink, DroppingTheCoreObjectEndsItsProcess) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  const std::vector<int> pids = corepage::corePids();
  ASSERT_EQ(pids.size(), 1u);
  core = {};  // the page lets go: the object is destroyed and its link closed
  EXPECT_TRUE(corepage::waitForExit(pids[0]));
  browser.pump();
  EXPECT_EQ(page.dropped(), 0u);
}

// The instance goes while replies wait to be delivered. A browser that still ran the posted
// calls of a destroyed instance must see no call with its handle.
class CorePageInstanceGone : public CorePageLink {
 protected:
  // Static because it is called to make the base class's argument, before this object's own
  // construction has begun.
  static testbrowser::Options runDeadCalls() {
    testbrowser::Options options;
    options.dropCallsOfDestroyedInstances = false;
    return options;
  }
  CorePageInstanceGone() : CorePageLink(runDeadCalls()) {}
};

TEST_F(CorePageInstanceGone, NoBrowserCallWithTheHandleAfterNppDestroy) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{}", "echo", 1);
  ASSERT_TRUE(waitForEvents(page, 1)) << page.describe();
  send(core, "{\"count\":3}", "burst", 0);
  // The replies posted, but not run: one posted call takes every reply read before it runs.
  waitForPendingCalls(1);
  ASSERT_EQ(browser.pendingCalls(), 1u);
  const std::vector<int> pids = corepage::corePids();
  ASSERT_EQ(pids.size(), 1u);

  plugin = {};
  ASSERT_EQ(browser.destroyInstance(*instance), NPERR_NO_ERROR);
  // Both counts are taken after the destruction, so calls made during it do not matter; from here
  // on neither may grow.
  const int invokes = browser.callCount(Api::InvokeDefault);
  const int getValues = browser.callCount(Api::GetValue);
  EXPECT_TRUE(corepage::waitForExit(pids[0])) << "the core was not told the page is gone";
  // Runs the call that was posted before the instance went. The counts and the single event below
  // show that it delivered nothing.
  browser.pump();
  EXPECT_EQ(browser.pendingCalls(), 0u);
  EXPECT_EQ(browser.callCount(Api::InvokeDefault), invokes);
  EXPECT_EQ(page.events.size(), 1u);
  // The Core object outlives its instance here: with no instance to vouch for its page, every
  // call is refused, and nothing calls the browser.
  const CallResult again = startup(core, page);
  EXPECT_EQ(again.exception(), "This page is not allowed to use the Plumo plug-in.") << again;
  EXPECT_EQ(browser.callCount(Api::GetValue), getValues);
  EXPECT_EQ(browser.invoke(core, "disconnect").exception(),
            "This page is not allowed to use the Plumo plug-in.");
}

TEST_F(CorePageLink, DestroyingTheInstanceWithRepliesPendingLeaksNothing) {
  useCore();
  ASSERT_EQ(startup(core, page).value, Value(true));
  send(core, "{\"count\":3}", "burst", 0);
  waitForPendingCalls(1);  // one posted call takes every reply read before it runs
  ASSERT_EQ(browser.pendingCalls(), 1u);
  plugin = {};
  ASSERT_EQ(browser.destroyInstance(*instance), NPERR_NO_ERROR);
  // The queued call is thrown away without being run, so whatever it holds has to be freed by some
  // way other than delivery.
  EXPECT_EQ(browser.droppedCalls(), 1u);
  core = {};
  // The browser's teardown and the leak checker report what was not freed.
}

// The page ends the link from inside its own callbacks, as the demo page does: the thread whose
// posted call is running is joined and destroyed under it.
TEST_F(CorePageLink, DisconnectInsideTheCallbacksIsSafe) {
  useCore();
  int seen = 0;
  // The callbacks capture locals of this test by reference, so they must not run after it returns.
  // Both of them disconnect, which ends the link they were called from.
  const ObjectRef onMessage = browser.newFunction([&](const std::vector<Value>&) {
    ++seen;
    EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
    return Value();
  });
  int drops = 0;
  const ObjectRef onDropped = browser.newFunction([&](const std::vector<Value>&) {
    ++drops;
    EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
    core = {};  // and lets go of the object
    return Value();
  });
  ASSERT_EQ(browser.invoke(core, "startup", {onMessage, onDropped, "a", "b", false, false}).value,
            Value(true));
  send(core, "{\"count\":3}", "burst", 0);
  ASSERT_TRUE(browser.pumpUntil([&] { return seen == 1; }));
  roundTripOnOtherCore();
  browser.pump();
  // Three replies were asked for, and the first one's callback closed the link.
  EXPECT_EQ(seen, 1);  // the other two were cancelled by the disconnect

  ASSERT_EQ(browser.invoke(core, "startup", {onMessage, onDropped, "a", "b", false, false}).value,
            Value(true));
  send(core, "{}", "exit", 0);
  ASSERT_TRUE(browser.pumpUntil([&] { return drops == 1; }));
  // Empty because onDropped let go of the object from inside its own call.
  EXPECT_FALSE(core);
}

}  // namespace
