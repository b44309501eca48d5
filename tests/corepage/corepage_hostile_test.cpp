// The Core object against a core that misbehaves (examples/echocore/hostilecore.cpp), through
// the test browser and the built plug-in: floods are bounded and arrive in order, a core that
// never reads cannot make the page queue without limit, a huge announced frame costs nothing,
// idle Core objects hold no descriptor, and many cores started back to back all answer.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
namespace fs = std::filesystem;

const ::testing::Environment* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome);

constexpr size_t kWindow = 1024;  // messages the plug-in posts before it stops reading

int openDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n - 1;  // the iterator's own
}

std::string describeDescriptors() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    out += "\n  " + entry.path().filename().string() + " -> " +
           fs::read_symlink(entry.path(), error).string();
  }
  return out;
}

// Polls for a condition with nothing to wait on (another process's output).
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

long residentKiB() {
  const std::string status = testsupport::readFile("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

std::string debugLog() {
  return testsupport::readFileIfAny(DataHome::pluginDir() / "python-debug.log").value_or("");
}

class HostileCore : public ::testing::Test {
 protected:
  void SetUp() override {
    corepage::resetPluginDir();
    corepage::installCore(fs::path(TARSEL_BINARY_DIR) / "examples" / "echocore" / "hostile");
    testbrowser::InstanceOptions options;
    options.pageUrl = "http://127.0.0.1:8080/app/index.html";
    instance = &browser.createInstance(options);
    plugin = instance->scriptableObject();
    ASSERT_TRUE(plugin);
    core = createCore();
    ASSERT_TRUE(core);
  }
  void TearDown() override {
    cores.clear();
    core = {};
    plugin = {};
  }
  ObjectRef createCore() {
    const CallResult r = browser.invoke(plugin, "createModule", {"Core"});
    return r.value.isObject() ? r.value.asObject() : ObjectRef();
  }
  CallResult startup(const ObjectRef& on, PageCallbacks& page, const std::string& mode) {
    return browser.invoke(on, "startup",
                          {Value(page.onMessage), Value(page.onDropped), mode, "x", false, false});
  }
  Value send(const ObjectRef& on, const std::string& json) {
    return browser.invoke(on, "sendMessage", {json, "echo", 1}).value;
  }
  // The versions of the messages received so far (a flood numbers its frames).
  static bool inOrderFromZero(const PageCallbacks& page) {
    for (size_t i = 0; i < page.messages.size(); ++i) {
      if (page.messages[i].size() != 3 || page.messages[i][2] != Value(static_cast<int>(i))) {
        return false;
      }
    }
    return true;
  }

  testbrowser::Browser browser;
  testbrowser::Instance* instance = nullptr;
  ObjectRef plugin;
  ObjectRef core;
  std::vector<ObjectRef> cores;
  PageCallbacks page{browser};
};

// A page that takes nothing while a core floods: the plug-in posts one window and stops
// reading, so the core blocks in its socket; then every message arrives, in order.
TEST_F(HostileCore, FloodIsHeldAtTheWindowAndArrivesInOrder) {
  for (const char* mode : {"flood-small", "flood-1k"}) {
    SCOPED_TRACE(mode);
    corepage::resetPluginDir();
    corepage::installCore(fs::path(TARSEL_BINARY_DIR) / "examples" / "echocore" / "hostile");
    PageCallbacks flood(browser);
    ASSERT_EQ(startup(core, flood, mode).value, Value(true));
    ASSERT_TRUE(eventually([] { return debugLog().find("blocked after") != std::string::npos; }))
        << debugLog();
    // The core can fill its socket before the plug-in's first read: wait for a hand-off.
    ASSERT_TRUE(eventually([&] { return browser.pendingCalls() > 0; }));
    // Blocked: the plug-in has stopped reading. What it posted is the window, no more: the
    // calls posted by now deliver at most that many messages.
    EXPECT_LE(browser.pendingCalls(), kWindow);
    browser.pump();
    EXPECT_GT(flood.messages.size(), 0u);
    EXPECT_LE(flood.messages.size(), kWindow);
    ASSERT_TRUE(browser.pumpUntil([&] { return flood.messages.size() >= 3 * kWindow; }));
    EXPECT_TRUE(inOrderFromZero(flood));
    EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
    browser.pump();
    EXPECT_EQ(flood.dropped(), 0u);
  }
}

// A page whose callback runs a nested loop (a modal dialog) in the middle of a window's
// hand-off: the places of the messages it has taken are given back, so the plug-in reads on
// and the nested loop gets more of the flood instead of waiting for ever.
TEST_F(HostileCore, FloodGoesOnWhileACallbackRunsANestedLoop) {
  size_t calls = 0;
  bool nested = false;
  bool nestedGotMore = false;
  const ObjectRef onMessage = browser.newFunction([&](const std::vector<Value>&) {
    ++calls;
    if (calls == kWindow / 2 + 100 && !nested) {
      nested = true;
      const size_t target = calls + 2 * kWindow;
      nestedGotMore = browser.pumpUntil([&] { return calls >= target; });
    }
    return Value();
  });
  PageCallbacks flood(browser);
  ASSERT_EQ(browser.invoke(core, "startup",
                           {Value(onMessage), Value(flood.onDropped), "flood-small", "x", false,
                            false})
                .value,
            Value(true));
  // The page takes nothing until the core is blocked: the first hand-off is a whole window.
  ASSERT_TRUE(eventually([] { return debugLog().find("blocked after") != std::string::npos; }))
      << debugLog();
  ASSERT_TRUE(browser.pumpUntil([&] { return nested; }));
  EXPECT_TRUE(nestedGotMore) << calls << " messages";
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  browser.pump();
  EXPECT_EQ(flood.dropped(), 0u);
}

// Against a core that never reads, sendMessage turns false once a cap of queued text is
// reached, with the usual line; disconnect frees the queue and the object starts again.
TEST_F(HostileCore, CoreThatNeverReadsCannotMakeThePageQueueWithoutLimit) {
  ASSERT_EQ(startup(core, page, "never-read").value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return page.messages.size() == 1; })) << page.describe();
  const std::string text(10 * 1024, 'x');
  LogSince log;
  size_t accepted = 0;
  while (send(core, text) == Value(true)) {
    ++accepted;
    ASSERT_LT(accepted, 40000u) << "no cap";
  }
  EXPECT_TRUE(log.has("CCore::sendMessage: out of memory.")) << log.text();
  // The cap (256 MiB) plus what the sockets took before the core stopped taking anything.
  EXPECT_GE(accepted * text.size(), (size_t{256} << 20) - text.size());
  EXPECT_LE(accepted * text.size(), (size_t{256} << 20) + (size_t{16} << 20));
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  PageCallbacks again(browser);
  ASSERT_EQ(startup(core, again, "echo").value, Value(true));
  EXPECT_EQ(send(core, "{}"), Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return again.messages.size() == 1; })) << again.describe();
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
}

// A frame announced at almost 4 GB, of which two bytes come, or a first 256 KiB (past the
// piece read before the frame is sized): the link waits for the rest, costs no gigabytes, and
// ends at disconnect.
TEST_F(HostileCore, HugeAnnouncedFrameIsNotAllocatedAndDisconnectEndsIt) {
  for (const char* mode : {"huge-length", "huge-start"}) {
    SCOPED_TRACE(mode);
    LogSince log;
    const long before = residentKiB();
    ASSERT_EQ(startup(core, page, mode).value, Value(true));
    ASSERT_TRUE(eventually([&] { return log.has("Reading a frame of 4294967280 bytes."); }))
        << log.text();
    if (std::string(mode) == "huge-start") {
      // The plug-in has read all that came, so the frame is sized by now.
      ASSERT_TRUE(eventually([] { return debugLog().find("start taken") != std::string::npos; }))
          << debugLog();
    }
    EXPECT_LT(residentKiB() - before, 64 * 1024);
    EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
    EXPECT_TRUE(log.has("Failed reading message data.")) << log.text();
    browser.pump();
    EXPECT_TRUE(page.events.empty()) << page.describe();
  }
}

// The core ends at once, but a grandchild keeps its socket: the link stays up (no dropped
// callback, as documented) and answers from the grandchild; disconnect ends the grandchild.
TEST_F(HostileCore, GrandchildHoldingTheSocketKeepsTheLinkUntilDisconnect) {
  ASSERT_EQ(startup(core, page, "grandchild").value, Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return page.messages.size() == 1; })) << page.describe();
  const std::string out = debugLog();
  const size_t at = out.find("grandchild ");
  ASSERT_NE(at, std::string::npos) << out;
  const int grandchild = std::stoi(out.substr(at + 11));
  EXPECT_EQ(page.dropped(), 0u);
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  EXPECT_TRUE(corepage::waitForExit(grandchild));
}

// Two, then twenty links started back to back in one page: every core finds its own socket.
TEST_F(HostileCore, CoresStartedBackToBackAllAnswer) {
  for (size_t count : {2u, 20u}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<PageCallbacks>> pages;
    for (size_t i = 0; i < count; ++i) {
      cores.push_back(createCore());
      pages.push_back(std::make_unique<PageCallbacks>(browser));
      ASSERT_EQ(startup(cores.back(), *pages.back(), "echo").value, Value(true));
    }
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(send(cores[i], "{\"i\":" + std::to_string(i) + "}"), Value(true));
    }
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(browser.pumpUntil([&] { return pages[i]->messages.size() == 1; }))
          << pages[i]->describe();
    }
    for (const ObjectRef& c : cores) {
      EXPECT_EQ(browser.invoke(c, "disconnect").value, Value(true));
    }
    cores.clear();
  }
}

// A page may make Core objects by the thousand: none holds a descriptor until it starts, and
// a start that finds none left fails like any failed start (no abort).
TEST_F(HostileCore, IdleCoresHoldNoDescriptorAndAStartWithoutAnyFails) {
  // One start first: UndefinedBehaviorSanitizer checks an object's type through a pipe the first
  // time it meets it, and would report a false type error where no descriptor is left.
  ASSERT_EQ(startup(core, page, "echo").value, Value(true));
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  for (int i = 0; i < 10; ++i) cores.push_back(createCore());  // what the first ones open once
  const int before = openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    cores.push_back(createCore());
    ASSERT_TRUE(cores.back());
  }
  EXPECT_LE(openDescriptors(), before) << describeDescriptors();  // earlier cores may still go
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 1);
  std::vector<int> fillers;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) fillers.push_back(fd);
  // One left: enough to read core.ini, not for an event's pipe.
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  LogSince log;
  const CallResult r = startup(core, page, "echo");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(r.value, Value(false)) << r;
  EXPECT_TRUE(log.has("Unable to create an event, errno 24.")) << log.text();
  // And with descriptors back, the same object starts.
  ASSERT_EQ(startup(core, page, "echo").value, Value(true));
  EXPECT_EQ(send(core, "{}"), Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return page.messages.size() == 1; })) << page.describe();
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
}

}  // namespace
