// Which pages may use the plug-in, seen from the page through the test browser against the
// built library (a development build: http://127.0.0.1:*, http://localhost:*, file://). A page
// that is not allowed still gets _plumo_plugin_ready, every method of Plugin, Core and Desktop
// throws one text, one log line names its origin, and nothing starts, downloads, opens or
// reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestBrowser.h"
#include "corepage_support.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using corepage::DataHome;
using corepage::LogSince;
using testbrowser::Api;
using testbrowser::Browser;
using testbrowser::CallResult;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::Value;

const ::testing::Environment* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome);

const char kRefusal[] = "This page is not allowed to use the Plumo plug-in.";

std::string refusedLine(const std::string& origin) {
  return "Page origin " + origin + " is not allowed to use the plug-in; its calls are refused.";
}

testbrowser::InstanceOptions pageAt(const std::string& url) {
  testbrowser::InstanceOptions options;
  options.pageUrl = url;
  return options;
}

// Every file under the plug-in directory but plugin.log, with its size and time.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(DataHome::pluginDir())) {
    const std::string name = entry.path().lexically_relative(DataHome::pluginDir()).string();
    if (name == "plugin.log") continue;
    std::error_code ignored;
    files[name] = std::to_string(entry.is_regular_file() ? entry.file_size(ignored) : 0) + " " +
                  std::to_string(fs::last_write_time(entry.path(), ignored).time_since_epoch().count());
  }
  return files;
}

struct Call {
  const char* method;
  std::vector<Value> args;
};

class PageAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    corepage::resetPluginDir();
    core_ = corepage::makeCore(tmp_.path());
    corepage::installCore(core_);
    // Programs that would leave a trace if a dialog or an opener ever ran.
    const fs::path tracer = fs::path(tmp_.path()) / "tracer";
    testsupport::writeFile(tracer, "#!/bin/sh\necho \"$0 $*\" >> '" + trace().string() + "'\n");
    fs::permissions(tracer, fs::perms::owner_all);
    dialog_.emplace("TARSEL_DIALOG_PROGRAM", tracer.string());
    opener_.emplace("TARSEL_OPEN_PROGRAM", tracer.string());
  }
  void TearDown() override {
    callback = {};
    dialog_.reset();
    opener_.reset();
  }
  fs::path trace() const { return fs::path(tmp_.path()) / "trace.txt"; }

  // Every method of every object, with arguments that would act if the call ran.
  std::vector<Call> pluginCalls() const {
    return {{"createModule", {"Core"}},
            {"createModule", {"Desktop"}},
            {"getWritableDirectory", {}},
            {"checkVersion", {1, "1.0"}},
            {"checkInstall", {}},
            {"installCore", {Value(callback), "1.0"}},
            {"getMemoryInfo", {}},
            {"getVersion", {1}},
            {"getVersion", {2}}};
  }
  std::vector<Call> coreCalls() const {
    return {{"startup", {Value(callback), Value(callback), "a", "b", false, false}},
            {"connect", {Value(callback), Value(callback)}},
            {"sendMessage", {"{}", "echo", 1}},
            {"disconnect", {}}};
  }
  std::vector<Call> desktopCalls() const {
    const std::string inside = (DataHome::pluginDir() / "core.ini").string();
    return {{"open", {inside}},        {"openDialog", {}},      {"saveDialog", {}},
            {"saveDialog", {true}},    {"getDragDropData", {}}, {"doDragAndDrop", {}}};
  }

  void expectAllRefused(const ObjectRef& object, const std::vector<Call>& calls) {
    for (const Call& call : calls) {
      SCOPED_TRACE(call.method);
      const CallResult r = browser.invoke(object, call.method, call.args);
      EXPECT_TRUE(r.ok) << r;
      EXPECT_EQ(r.exception(), kRefusal) << r;
      EXPECT_TRUE(r.value.isUndefined()) << r;
    }
  }

  // Nothing was started, opened or changed, and no call came back.
  void expectNothingHappened(const std::map<std::string, std::string>& before) {
    browser.pump();
    EXPECT_TRUE(browser.callsOf(callback).empty());
    EXPECT_TRUE(corepage::corePids().empty()) << "a core process started";
    EXPECT_FALSE(fs::exists(trace())) << testsupport::readFile(trace());
    EXPECT_EQ(snapshot(), before) << "the plug-in directory changed";
  }

  testsupport::TempDir tmp_;
  fs::path core_;
  std::optional<testsupport::ScopedEnv> dialog_;
  std::optional<testsupport::ScopedEnv> opener_;
  Browser browser;
  ObjectRef callback = browser.newFunction();
};

TEST_F(PageAccess, PagesWithoutAnAllowedOriginAreRefusedEverything) {
  struct Case {
    std::string url;
    std::string logged;  // the origin the log line names
  };
  const Case cases[] = {
      {"https://evil.example/index.html", "https://evil.example"},
      {"https://mail.plumo.example/", "https://mail.plumo.example"},  // not in a development build
      {"http://127.0.0.2:8080/", "http://127.0.0.2:8080"},
      {"https://127.0.0.1/", "https://127.0.0.1"},
      {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example"},
      {"http://localhost.evil.example:8080/", "http://localhost.evil.example:8080"},
      {"http://127.0.0.1@evil.example/", "http://evil.example"},
      {"http://localhost./", "http:"},
      {"data:text/html,<embed type='application/x-tarsel'>", "data:"},
      {"about:blank", "about:"},
      {"about:srcdoc", "about:"},
      {"javascript:'<embed type=application/x-tarsel>'", "javascript:"},
      {"blob:http://127.0.0.1:8080/5d1f", "blob:"},
      {"file://evil.example/share/page.html", "file:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = snapshot();
    const LogSince log;
    Instance& instance = browser.createInstance(pageAt(c.url));
    EXPECT_EQ(browser.getProperty(instance.window(), "_plumo_plugin_ready").value, Value(1))
        << "the page must not wait for ever";
    ObjectRef plugin = instance.scriptableObject();
    ASSERT_TRUE(plugin);
    expectAllRefused(plugin, pluginCalls());
    expectAllRefused(plugin, pluginCalls());  // and again: still one log line
    EXPECT_EQ(log.count(refusedLine(c.logged)), 1u) << log.text();
    EXPECT_EQ(log.count("is not allowed to use the plug-in"), 1u) << log.text();
    EXPECT_EQ(log.count("Called to create module"), 0u) << log.text();
    EXPECT_EQ(log.count("install"), 0u) << log.text();
    expectNothingHappened(before);
    plugin = {};
    EXPECT_EQ(browser.destroyInstance(instance), NPERR_NO_ERROR);
  }
}

TEST_F(PageAccess, AllowedPagesWorkAndTheLogSaysItIsADevelopmentBuild) {
  for (const char* url : {"http://127.0.0.1:8080/index.html", "http://localhost/app/",
                          "HTTP://LOCALHOST:43210/x", "file:///srv/pages/demo.html"}) {
    SCOPED_TRACE(url);
    const LogSince log;
    Instance& instance = browser.createInstance(pageAt(url));
    EXPECT_EQ(log.count("Development build: only pages from http://127.0.0.1:*, "
                        "http://localhost:*, file:// may use the plug-in."),
              1u)
        << log.text();
    ObjectRef plugin = instance.scriptableObject();
    const CallResult r = browser.invoke(plugin, "getVersion", {1});
    EXPECT_FALSE(r.threw()) << r;
    EXPECT_TRUE(r.value.isString()) << r;
    EXPECT_TRUE(browser.invoke(plugin, "createModule", {"Desktop"}).value.isObject());
    EXPECT_FALSE(log.has("is not allowed")) << log.text();
    plugin = {};
    EXPECT_EQ(browser.destroyInstance(instance), NPERR_NO_ERROR);
  }
}

// The browser keeps the origin of an instance's page for its life; were the address to name
// another origin (here the test browser simply rewrites it), every object of the instance is
// refused from the next call on, and the same origin at another path (history.pushState) is not.
// Core.sendMessage alone is answered from the verdict (the next test): it can only use a link
// that an admitted startup made.
TEST_F(PageAccess, EachCallButSendMessageChecksTheAddressAgain) {
  const auto before = snapshot();
  Instance& instance = browser.createInstance(pageAt("http://127.0.0.1:8080/app/index.html"));
  ObjectRef plugin = instance.scriptableObject();
  const ObjectRef core = browser.invoke(plugin, "createModule", {"Core"}).value.asObject();
  const ObjectRef desktop = browser.invoke(plugin, "createModule", {"Integration"}).value.asObject();
  ASSERT_TRUE(core && desktop);

  const LogSince log;
  ASSERT_TRUE(browser.setProperty(instance.location(), "href", Value("https://evil.example/")).ok);
  expectAllRefused(plugin, pluginCalls());
  std::vector<Call> readingCalls = coreCalls();
  readingCalls.erase(std::remove_if(readingCalls.begin(), readingCalls.end(),
                                    [](const Call& c) { return c.method == std::string("sendMessage"); }),
                     readingCalls.end());
  expectAllRefused(core, readingCalls);
  expectAllRefused(desktop, desktopCalls());
  EXPECT_EQ(log.count(refusedLine("https://evil.example")), 1u) << log.text();
  expectNothingHappened(before);

  for (const char* samePlace : {"http://127.0.0.1:8080/other/path?q=1#top", "http://127.0.0.1:8080/"}) {
    SCOPED_TRACE(samePlace);
    ASSERT_TRUE(browser.setProperty(instance.location(), "href", Value(samePlace)).ok);
    const CallResult r = browser.invoke(core, "disconnect");
    EXPECT_EQ(r.value, Value(true)) << r;
    EXPECT_TRUE(browser.invoke(plugin, "getVersion", {1}).value.isString());
  }
  // Another port is another origin.
  ASSERT_TRUE(browser.setProperty(instance.location(), "href", Value("http://127.0.0.1:8081/")).ok);
  EXPECT_EQ(browser.invoke(desktop, "getDragDropData").exception(), kRefusal);
  ASSERT_TRUE(browser.setProperty(instance.location(), "href", Value("http://127.0.0.1:8080/")).ok);
  EXPECT_EQ(browser.invoke(desktop, "getDragDropData").exception(),
            "Desktop.getDragDropData is unsupported on this platform.");
}

// The message path uses the verdict the instance already has: Core.sendMessage asks the browser
// nothing about the page, while every other call reads the address again.
TEST_F(PageAccess, SendMessageDoesNotReadTheAddress) {
  Instance& instance = browser.createInstance(pageAt("http://127.0.0.1:8080/app/index.html"));
  ObjectRef plugin = instance.scriptableObject();
  const ObjectRef core = browser.invoke(plugin, "createModule", {"Core"}).value.asObject();
  ASSERT_TRUE(core);
  const int reads = browser.callCount(Api::GetProperty);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(browser.invoke(core, "sendMessage", {"{}", "echo", 1}).exception(), kRefusal);
  }
  EXPECT_EQ(browser.callCount(Api::GetProperty), reads);
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  EXPECT_GT(browser.callCount(Api::GetProperty), reads);
}

// A frame whose parent is of the same origin (the page can see its element) must have been
// loaded from that origin: a document its parent wrote into a blank frame has the parent's
// address but no source of its own.
TEST_F(PageAccess, AFrameOfASameOriginParentNeedsASourceOfThatOrigin) {
  const std::string page = "http://127.0.0.1:8080/app/frame.html";
  struct Case {
    const char* name;
    Value frameElement;  // the window's frameElement; an object gets `src`
    Value src;
    bool allowed;
  };
  const Case cases[] = {
      {"top page", Value::null(), Value(), true},
      {"loaded from the page's origin", Value(browser.newObject()),
       Value("http://127.0.0.1:8080/app/frame.html"), true},
      {"same origin, other path", Value(browser.newObject()), Value("http://127.0.0.1:8080/"), true},
      {"written into a blank frame", Value(browser.newObject()), Value(""), false},
      {"about:blank", Value(browser.newObject()), Value("about:blank"), false},
      {"javascript:", Value(browser.newObject()), Value("javascript:parent.html"), false},
      {"another allowed origin", Value(browser.newObject()), Value("http://localhost:8080/"), false},
      {"another port", Value(browser.newObject()), Value("http://127.0.0.1:8081/"), false},
      {"no src (an object element)", Value(browser.newObject()), Value(), false},
      {"src not a string", Value(browser.newObject()), Value(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.frameElement.isObject() && !c.src.isUndefined()) {
      ASSERT_TRUE(browser.setProperty(c.frameElement.asObject(), "src", c.src).ok);
    }
    testbrowser::InstanceOptions options = pageAt(page);
    options.windowProperties = {{"frameElement", c.frameElement}};
    const LogSince log;
    Instance& instance = browser.createInstance(options);
    ObjectRef plugin = instance.scriptableObject();
    const CallResult r = browser.invoke(plugin, "getVersion", {1});
    EXPECT_EQ(r.threw(), !c.allowed) << r;
    EXPECT_EQ(log.count(refusedLine("http://127.0.0.1:8080 (a frame whose content was not "
                                    "loaded from it)")),
              c.allowed ? 0u : 1u)
        << log.text();
    plugin = {};
    EXPECT_EQ(browser.destroyInstance(instance), NPERR_NO_ERROR);
  }
}

TEST_F(PageAccess, ARefusedPageStaysRefusedWhateverItsAddressBecomes) {
  Instance& instance = browser.createInstance(pageAt("data:text/html,x"));
  ObjectRef plugin = instance.scriptableObject();
  ASSERT_TRUE(browser.setProperty(instance.location(), "href",
                                  Value("http://127.0.0.1:8080/index.html")).ok);
  expectAllRefused(plugin, pluginCalls());
}

TEST_F(PageAccess, AnAddressThatCannotBeReadIsRefused) {
  const LogSince log;
  // The first window is the readiness marker's; the second, the verdict's, is refused.
  browser.failCalls(Api::GetValue, 1, 1);
  Instance& instance = browser.createInstance();
  browser.clearFailures();
  EXPECT_EQ(browser.getProperty(instance.window(), "_plumo_plugin_ready").value, Value(1));
  ObjectRef plugin = instance.scriptableObject();
  expectAllRefused(plugin, pluginCalls());
  EXPECT_EQ(log.count(refusedLine("(unknown: the page's address cannot be read)")), 1u)
      << log.text();

  // An allowed page whose address can't be read at call time is refused that call.
  Instance& other = browser.createInstance();
  ObjectRef otherPlugin = other.scriptableObject();
  browser.failCalls(Api::GetProperty, 1);
  EXPECT_EQ(browser.invoke(otherPlugin, "getVersion", {1}).exception(), kRefusal);
  browser.clearFailures();
  EXPECT_TRUE(browser.invoke(otherPlugin, "getVersion", {1}).value.isString());
}

}  // namespace
