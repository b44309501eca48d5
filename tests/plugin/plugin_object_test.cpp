// The Plugin object as the page sees it, through the test browser and the real shared library:
// the readiness marker, every method's parameter rules with their exact texts, and the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestBrowser.h"
#include "blackbox_support.h"
#include "test_files.h"

namespace {

using plugintest::ProcessDataHome;
using testbrowser::Api;
using testbrowser::Browser;
using testbrowser::CallResult;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::Value;

// Registered during static initialization, so the environment is in place before GoogleTest runs
// the first test. GoogleTest owns and deletes the object. Every test in this process shares the
// one data home, so files a test leaves there are seen by the tests after it.
auto* const dataHome = ::testing::AddGlobalTestEnvironment(new ProcessDataHome());

// VmRSS of this process in KiB, as /proc/self/status reports it; -1 when not found.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // A line such as "VmRSS:     5120 kB" loses its six-character label; stol then skips the
      // blanks and stops at the unit, giving 5120.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The exact, case-sensitive names the page may call. createModule and installCore have no rows in
// paramCases, so here they are checked for being registered, not for their parameter rules.
const char* const kMethods[] = {"createModule", "getWritableDirectory", "checkVersion",
                                "checkInstall", "installCore",          "getMemoryInfo",
                                "getVersion"};

// Gives each test its own browser, one instance and a reference to that instance's Plugin object.
// The data home and its log outlive the fixture.
class PluginObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = &browser_.createInstance();
    plugin_ = instance_->scriptableObject();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use plugin_
    // without checking it. TearDown still runs.
    ASSERT_TRUE(plugin_);
  }
  void TearDown() override { plugin_ = {}; }

  // The result keeps two outcomes apart: ok says whether the call reached a method, threw()
  // whether an exception was reported. A refused parameter gives ok with an exception; an unknown
  // method gives neither.
  CallResult call(const std::string& method, const std::vector<Value>& args = {}) {
    return browser_.invoke(plugin_, method, args);
  }
  ObjectRef object() { return browser_.newObject(); }

  // Declared first so that it is destroyed last: instance_ points at something the browser handed
  // out, and plugin_ refers to an object living in it.
  Browser browser_;
  Instance* instance_ = nullptr;
  ObjectRef plugin_;
};

TEST_F(PluginObjectTest, WindowMarkedReadyWithInt32One) {
  const CallResult ready = browser_.getProperty(instance_->window(), "_plumo_plugin_ready");
  ASSERT_TRUE(ready.ok);
  EXPECT_TRUE(ready.value.isInt()) << ready.value;  // a number, not the boolean true
  EXPECT_EQ(ready.value, Value(1));
  EXPECT_EQ(instance_->newResult(), NPERR_NO_ERROR);
}

TEST_F(PluginObjectTest, NameAndDescription) {
  const char* name = nullptr;
  ASSERT_EQ(instance_->getValue(NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Plumo");
  const char* description = nullptr;
  ASSERT_EQ(instance_->getValue(NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
  ASSERT_NE(description, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(description).rfind("Plumo: ", 0), 0u) << description;
  EXPECT_EQ(browser_.info().name, "Plumo");
  EXPECT_EQ(browser_.info().description, description);
  // NPAPI's MIME description has the form type:extensions:description. The two colons in a row
  // mean that no file extensions are claimed.
  EXPECT_EQ(browser_.info().mimeDescription, std::string("application/x-tarsel::") + description);
}

TEST_F(PluginObjectTest, SameObjectOnEveryRequest) {
  // Taken before the second request, so the difference is exactly what that request adds: one
  // reference, held by again. A new object, or a reference leaked on the way, would break one of
  // the two checks.
  const uint32_t before = plugin_.refCount();
  ObjectRef again = instance_->scriptableObject();
  EXPECT_EQ(again, plugin_);
  EXPECT_EQ(plugin_.refCount(), before + 1);
}

TEST_F(PluginObjectTest, MethodsOnlyAllRegistered) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(browser_.hasMethod(plugin_, method));
    // NPAPI asks about methods and properties separately, so a name must answer yes to one
    // question and no to the other.
    EXPECT_FALSE(browser_.hasProperty(plugin_, method));
  }
  EXPECT_FALSE(browser_.hasMethod(plugin_, "getversion"));
  EXPECT_FALSE(browser_.hasMethod(plugin_, "GetVersion"));
  // A name that isn't registered makes the invocation itself fail, with no exception text set by
  // the plug-in.
  const CallResult unknown = call("noSuchMethod");
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.threw());
}

// One call and its expected outcome. Rows with an exception leave result as {}, which isn't read:
// runParamTable expects undefined for them.
struct ParamCase {
  const char* method;
  std::vector<Value> args;
  const char* exception;  // null: no exception
  Value result;           // checked when no exception
};

std::vector<ParamCase> paramCases(Browser& browser) {
  // The object belongs to the browser passed in, so the rows must be invoked through that same
  // browser. They hold references to it until the returned vector is destroyed.
  const Value obj(browser.newObject());
  const Value undef;
  const Value null = Value::null();
  const std::string noCoreVersion;  // no core in this data home
  // The count is checked before the types, and the first parameter before the second, so {obj,
  // obj} reports the first. 2147483648 and -2147483649 lie just outside int32. Fractions are cut:
  // 1.9 acts as 1 and 3.9 as 3. A string needs only a leading number: "1abc" is 1, "abc" is
  // refused. In checkVersion the number is a set of bits, 1 for the plug-in and 2 for the core; 4
  // holds neither, so its version text is not even parsed.
  return {
      // getWritableDirectory: none.
      {"getWritableDirectory", {1}, "Wrong number of parameters to Plugin.getWritableDirectory.", {}},
      {"getWritableDirectory", {"a", "b"},
       "Wrong number of parameters to Plugin.getWritableDirectory.", {}},
      {"getWritableDirectory", {undef},
       "Wrong number of parameters to Plugin.getWritableDirectory.", {}},
      // checkVersion: exactly two, a number then a string.
      {"checkVersion", {}, "Wrong number of parameters to Plugin.checkVersion.", {}},
      {"checkVersion", {1}, "Wrong number of parameters to Plugin.checkVersion.", {}},
      {"checkVersion", {1, "1.0", "x"}, "Wrong number of parameters to Plugin.checkVersion.", {}},
      {"checkVersion", {obj, "1.0"}, "First parameter to Plugin.checkVersion is not a number.", {}},
      {"checkVersion", {"abc", "1.0"}, "First parameter to Plugin.checkVersion is not a number.", {}},
      {"checkVersion", {undef, "1.0"}, "First parameter to Plugin.checkVersion is not a number.", {}},
      {"checkVersion", {2147483648.0, "1.0"},
       "First parameter to Plugin.checkVersion is not a number.", {}},
      {"checkVersion", {obj, obj}, "First parameter to Plugin.checkVersion is not a number.", {}},
      {"checkVersion", {1, obj}, "Second parameter to Plugin.checkVersion is not a string.", {}},
      {"checkVersion", {"1", "1.0"}, nullptr, Value(true)},     // numeric strings convert
      {"checkVersion", {" 1", "1.0"}, nullptr, Value(true)},
      {"checkVersion", {1.0, "1.0"}, nullptr, Value(true)},
      {"checkVersion", {1, 1}, nullptr, Value(true)},           // "1" is a prefix of 1.0.177
      {"checkVersion", {1, "1.1"}, nullptr, Value(false)},
      {"checkVersion", {1, null}, nullptr, Value(false)},       // "null" doesn't parse
      {"checkVersion", {1, undef}, nullptr, Value(false)},      // "undefined" doesn't parse
      {"checkVersion", {null, "x"}, nullptr, Value(true)},      // null is 0: nothing checked
      {"checkVersion", {4, "not a version"}, nullptr, Value(true)},
      {"checkVersion", {2, "1.0"}, nullptr, Value(false)},      // no core installed
      {"checkVersion", {3.9, "1.0"}, nullptr, Value(false)},    // 3: plug-in passes, core fails
      // checkInstall: anything, always false.
      {"checkInstall", {}, nullptr, Value(false)},
      {"checkInstall", {obj, "x", 3, null, undef}, nullptr, Value(false)},
      // getMemoryInfo: none.
      {"getMemoryInfo", {1},
       "Wrong number of parameters to Plugin.getMemoryInfo (takes no parameters).", {}},
      {"getMemoryInfo", {undef},
       "Wrong number of parameters to Plugin.getMemoryInfo (takes no parameters).", {}},
      // getVersion: exactly one number, 1 or 2.
      {"getVersion", {}, "Wrong number of parameters to Plugin.getVersion (takes one parameter).", {}},
      {"getVersion", {1, 2},
       "Wrong number of parameters to Plugin.getVersion (takes one parameter).", {}},
      {"getVersion", {obj}, "First parameter to Plugin.getVersion is not a number.", {}},
      {"getVersion", {"one"}, "First parameter to Plugin.getVersion is not a number.", {}},
      {"getVersion", {undef}, "First parameter to Plugin.getVersion is not a number.", {}},
      {"getVersion", {-2147483649.0}, "First parameter to Plugin.getVersion is not a number.", {}},
      {"getVersion", {3}, "Bad component number in Plugin.getVersion.", {}},
      {"getVersion", {0}, "Bad component number in Plugin.getVersion.", {}},
      {"getVersion", {-1}, "Bad component number in Plugin.getVersion.", {}},
      {"getVersion", {4}, "Bad component number in Plugin.getVersion.", {}},
      {"getVersion", {null}, "Bad component number in Plugin.getVersion.", {}},  // null is 0
      {"getVersion", {true}, nullptr, Value("1.0.177")},        // true is 1
      {"getVersion", {1}, nullptr, Value("1.0.177")},
      {"getVersion", {"1"}, nullptr, Value("1.0.177")},
      {"getVersion", {"1abc"}, nullptr, Value("1.0.177")},
      {"getVersion", {1.9}, nullptr, Value("1.0.177")},
      {"getVersion", {2}, nullptr, Value(noCoreVersion)},
      {"getVersion", {"2"}, nullptr, Value(noCoreVersion)},
  };
}

std::string describeArgs(const std::vector<Value>& args) {
  std::string out;
  for (const Value& v : args) {
    // The separator is chosen while out still holds only the earlier arguments, so none comes
    // before the first one.
    out += (out.empty() ? "" : ", ") + v.describe();
  }
  return out;
}

// Shared by the fixture and the all-Double run, so both meet identical rows. The trace names the
// failing call, since every row fails on the same source lines.
void runParamTable(Browser& browser, const ObjectRef& plugin) {
  for (const ParamCase& c : paramCases(browser)) {
    SCOPED_TRACE(std::string(c.method) + "(" + describeArgs(c.args) + ")");
    const CallResult r = browser.invoke(plugin, c.method, c.args);
    EXPECT_TRUE(r.ok);  // the call reached the method, whatever it reported
    if (c.exception != nullptr) {
      // Exactly one exception, so a method that reports a bad parameter and then carries on to
      // report another is caught. A mismatch returns from this function and leaves the remaining
      // rows unrun.
      ASSERT_EQ(r.exceptions.size(), 1u);
      EXPECT_EQ(r.exception(), c.exception);
      EXPECT_TRUE(r.value.isUndefined()) << r.value;
    } else {
      EXPECT_FALSE(r.threw()) << r.exception();
      EXPECT_EQ(r.value, c.result);
    }
  }
}

TEST_F(PluginObjectTest, ParameterRulesTable) { runParamTable(browser_, plugin_); }

// WebKit hands every page number to the plug-in as a Double; the rules must hold the same.
TEST(PluginObjectDoubles, ParameterRulesTable) {
  testbrowser::Options options;
  // Has to be set before the Browser is constructed from the options. Rows written as integers,
  // such as {1, "1.0"}, then arrive as 1.0 and must still be accepted.
  options.numbersAsDouble = true;
  Browser browser(options);
  Instance& instance = browser.createInstance();
  ObjectRef plugin = instance.scriptableObject();
  ASSERT_TRUE(plugin);
  runParamTable(browser, plugin);
  plugin = {};
}

TEST_F(PluginObjectTest, WritableDirectoryIsThePluginDirectory) {
  const CallResult r = call("getWritableDirectory");
  ASSERT_FALSE(r.threw()) << r.exception();
  EXPECT_EQ(r.value, Value(ProcessDataHome::pluginDirectory()));
  EXPECT_TRUE(std::filesystem::is_directory(ProcessDataHome::pluginDirectory()));
}

TEST_F(PluginObjectTest, MemoryInfoIsPositiveKiB) {
  const CallResult r = call("getMemoryInfo");
  ASSERT_FALSE(r.threw()) << r.exception();
  // The type is asserted first because asInt() is only meaningful for an integer value.
  ASSERT_TRUE(r.value.isInt()) << r.value;
  EXPECT_GT(r.value.asInt(), 0);
  // This test process holds at least its own code; well under a TiB.
  EXPECT_GT(r.value.asInt(), 1024);
  // 1 << 30 KiB is 2^30 * 2^10 bytes, one TiB.
  EXPECT_LT(r.value.asInt(), 1 << 30);
  // The kernel's own figure in KiB, read around the call: bytes or pages would be far off.
  const long before = residentKiB();
  const CallResult again = call("getMemoryInfo");
  const long after = residentKiB();
  // Rules out the -1 that residentKiB returns when it finds no figure, which would make the bounds
  // below meaningless.
  ASSERT_GT(before, 0);
  ASSERT_TRUE(again.value.isInt()) << again.value;
  // The factor of two allows for memory changing between the readings. With 20000 before and 24000
  // after, 10000 to 48000 passes; a count of 4 KiB pages would be near 5000 and a count of bytes
  // above 20 million.
  EXPECT_GE(again.value.asInt(), std::min(before, after) / 2);
  EXPECT_LE(again.value.asInt(), std::max(before, after) * 2);
}

TEST_F(PluginObjectTest, CoreVersionFromInstalledCore) {
  // The Plugin object already exists when these files are written, so the test also shows that the
  // core is looked up at call time: core.ini gives the location, and version.txt there gives the
  // version.
  const std::string core = ProcessDataHome::home() + "/cores/Core-7";
  testsupport::writeFile(core + "/Python/bin/plumocore", "");
  // The trailing newline must not show up in what getVersion returns.
  testsupport::writeFile(core + "/version.txt", "1.0.42\n");
  const std::string ini = ProcessDataHome::pluginDirectory() + "/core.ini";
  testsupport::writeFile(ini, "[install]\nlocation=" + core + "\n");
  EXPECT_EQ(call("getVersion", {2}).value, Value("1.0.42"));
  EXPECT_EQ(call("checkVersion", {2, "1.0"}).value, Value(true));
  EXPECT_EQ(call("checkVersion", {3, "1.0"}).value, Value(true));
  // 3 asks about both components and both must match. The core is 1.0.42, but the plug-in's
  // 1.0.177 does not begin with 1.0.42, so the answer is false.
  EXPECT_EQ(call("checkVersion", {3, "1.0.42"}).value, Value(false));  // plug-in is 1.0.177
  // The requested version is matched as a prefix, not as a minimum: 1.0.42 is newer than 1.0.41
  // and still fails.
  EXPECT_EQ(call("checkVersion", {2, "1.0.41"}).value, Value(false));
  // The parameter table expects no installed core and shares this data home, so the file must not
  // stay behind. The call below also shows that the earlier version was not remembered.
  std::filesystem::remove(ini);
  EXPECT_EQ(call("getVersion", {2}).value, Value(""));
}

TEST_F(PluginObjectTest, ExceptionLeavesObjectUsable) {
  EXPECT_TRUE(call("getVersion", {3}).threw());
  EXPECT_EQ(call("getVersion", {1}).value, Value("1.0.177"));
}

TEST_F(PluginObjectTest, TwoInstancesTwoObjects) {
  Instance& second = browser_.createInstance();
  ObjectRef other = second.scriptableObject();
  ASSERT_TRUE(other);
  EXPECT_NE(other, plugin_);
  EXPECT_EQ(browser_.getProperty(second.window(), "_plumo_plugin_ready").value, Value(1));
  EXPECT_EQ(browser_.invoke(other, "getVersion", {1}).value, Value("1.0.177"));
  // The page's reference goes before the instance does, the same order as in the log test.
  other = {};
  EXPECT_EQ(browser_.destroyInstance(second), NPERR_NO_ERROR);
}

// The readiness marker's failures are logged and don't stop the instance.
class ReadinessFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Plugin object opens plugin.log, so the instance's lines are kept.
    Instance& first = browser_.createInstance();
    ASSERT_TRUE(first.scriptableObject());
  }
  // Reads the file afresh on each call, so lines written since the last call are included.
  std::string log() const { return testsupport::readFile(ProcessDataHome::logPath()); }

  Browser browser_;
};

TEST_F(ReadinessFailureTest, WindowUnavailable) {
  // Armed before createInstance because the window is requested while the instance is being
  // created. It is cleared straight afterwards so that the property read below goes through
  // normally.
  browser_.failCalls(Api::GetValue, 1);
  Instance& instance = browser_.createInstance();
  browser_.clearFailures();
  EXPECT_EQ(instance.newResult(), NPERR_NO_ERROR);
  // The marker was never set, so the page reads undefined and can tell that the plug-in did not
  // announce itself.
  EXPECT_TRUE(browser_.getProperty(instance.window(), "_plumo_plugin_ready").value.isUndefined());
  const std::string text = log();
  EXPECT_NE(text.find("plugin/TarselPlugin_NPAPI.cpp, newHook ("), std::string::npos);
  EXPECT_NE(text.find("NPN_GetValue(..., NPNVWindowNPObject, ...) returned error 0x"),
            std::string::npos);
  // Only the announcement is lost: the instance still hands out a working Plugin object.
  ObjectRef plugin = instance.scriptableObject();
  EXPECT_EQ(browser_.invoke(plugin, "getVersion", {1}).value, Value("1.0.177"));
}

TEST_F(ReadinessFailureTest, PropertyRefused) {
  // Here the window is obtained and only setting the marker on it fails, so newHook is already
  // holding a window reference when it takes the error path.
  browser_.failCalls(Api::SetProperty, 1);
  Instance& instance = browser_.createInstance();
  browser_.clearFailures();
  EXPECT_EQ(instance.newResult(), NPERR_NO_ERROR);
  EXPECT_TRUE(browser_.getProperty(instance.window(), "_plumo_plugin_ready").value.isUndefined());
  EXPECT_NE(log().find("newHook ("), std::string::npos);
  EXPECT_NE(log().find("NPN_SetProperty failed.\n"), std::string::npos);
  // The window reference was released on that path too: the teardown leak check holds it.
}

}  // namespace
