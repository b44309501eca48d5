// Plugin.createModule and the Core object's parameter rules, seen from the page through the test
// browser: every rule's exact text, the order of the checks, and that a refused call starts
// nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "corepage_support.h"

namespace {

using corepage::DataHome;
using corepage::LogSince;
using testbrowser::Api;
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;

// Calls createModule and the methods of a Core through the test browser, then compares results,
// exception texts, log lines and object counts with fixed expectations. The fixture fetches the
// plug-in's scriptable object, createCore asks it for a Core, and the tests invoke methods on
// that. Case tables hold placeholders, which resolve swaps for live page objects just before a
// call. A LogSince has to be made before the calls whose lines it is to see. The environment
// registered here is set up before the first test runs and is owned by the test framework.
const ::testing::Environment* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome);

// Run as Gecko hands numbers over (integers as Int32) and as WebKit does (every number a Double).
testbrowser::Options numbersAs(bool asDouble) {
  testbrowser::Options options;
  options.numbersAsDouble = asDouble;
  return options;
}

// The bool parameter chooses how the browser passes numbers; the instantiation at the end of the
// file supplies both values.
class CorePageArgs : public ::testing::TestWithParam<bool> {
 protected:
  // The reset keeps a core installed by one test from being found by the next, which the test of
  // startup without any core relies on.
  void SetUp() override {
    corepage::resetPluginDir();
    plugin = instance.scriptableObject();
    ASSERT_TRUE(plugin);
  }
  // Lets go of the page objects while the browser and the instance still exist, before the members
  // are destroyed.
  void TearDown() override {
    plugin = {};
    object = {};
    function = {};
  }

  // Makes a new Core on each call. A failure is recorded with EXPECT, since ASSERT cannot be used
  // in a function that returns a value, and the caller then gets an empty reference.
  ObjectRef createCore() {
    const CallResult r = browser.invoke(plugin, "createModule", {"Core"});
    EXPECT_FALSE(r.threw()) << r;
    return r.value.isObject() ? r.value.asObject() : ObjectRef();
  }

  // Must stay the first member: the instance and the page objects below are made from it during
  // construction, and members are destroyed in reverse order, so it also goes last.
  testbrowser::Browser browser{numbersAs(GetParam())};
  testbrowser::Instance& instance = browser.createInstance();
  ObjectRef plugin;
  ObjectRef object = browser.newObject();
  ObjectRef function = browser.newFunction();
};

// One refused call. The text is compared whole, not searched for, so wording and punctuation both
// count.
struct BadCall {
  const char* method;
  std::vector<Value> args;  // ObjectRef placeholders filled in by the test
  const char* text;
};

// Marks a parameter to be replaced by a page object (a function for the callbacks).
const Value kObject("<object>");
// Placeholders are plain strings because no browser exists yet when these constants are built. A
// table therefore cannot pass this very text as an ordinary argument.
const Value kFunction("<function>");

// Returns a copy and leaves the table row as it was. For example {F, F, O, "b", true, true}
// becomes {function, function, object, "b", true, true}; a placeholder used twice gives the same
// object twice.
std::vector<Value> resolve(const std::vector<Value>& args, const ObjectRef& object,
                           const ObjectRef& function) {
  std::vector<Value> out;
  for (const Value& v : args) {
    if (v == kObject) {
      out.push_back(Value(object));
    } else if (v == kFunction) {
      out.push_back(Value(function));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

TEST_P(CorePageArgs, EveryBadParameterGetsItsText) {
  const Value F = kFunction, O = kObject, U = Value::undefined();
  // The count rows sit around the accepted number: startup takes 6 arguments and is tried with 0,
  // 5 and 7. For the version, 2147483648.0 is one above the largest signed 32-bit value and is
  // refused, though the text speaks of an unsigned integer; 2147483647 is accepted in a later
  // test.
  const BadCall cases[] = {
      {"startup", {}, "Wrong number of parameters to Core.startup."},
      {"startup", {F, F, "a", "b", true}, "Wrong number of parameters to Core.startup."},
      {"startup", {F, F, "a", "b", true, true, 1}, "Wrong number of parameters to Core.startup."},
      {"startup", {F, F, O, "b", true, true}, "Third parameter to Core.startup is not a string."},
      {"startup", {F, F, "a", O, true, true}, "Fourth parameter to Core.startup is not a string."},
      {"startup", {F, F, "a", "b", U, true}, "Fifth parameter to Core.startup is not a boolean."},
      {"startup", {F, F, "a", "b", true, U}, "Sixth parameter to Core.startup is not a boolean."},
      // Parameters are checked in order: the first bad one names the text.
      {"startup", {F, F, O, O, U, U}, "Third parameter to Core.startup is not a string."},
      {"startup", {F, F, "a", "b", U, U}, "Fifth parameter to Core.startup is not a boolean."},
      {"connect", {}, "Wrong number of parameters to Core.connect."},
      {"connect", {F}, "Wrong number of parameters to Core.connect."},
      {"connect", {F, F, F}, "Wrong number of parameters to Core.connect."},
      {"disconnect", {1}, "Core.disconnect called with wrong number of parameters (0 expected)."},
      {"disconnect", {U}, "Core.disconnect called with wrong number of parameters (0 expected)."},
      {"sendMessage", {}, "Wrong number of parameters to Core.sendMessage."},
      {"sendMessage", {"{}", "c"}, "Wrong number of parameters to Core.sendMessage."},
      {"sendMessage", {"{}", "c", 1, 2}, "Wrong number of parameters to Core.sendMessage."},
      {"sendMessage", {O, "c", 1}, "First parameter to Core.sendMessage is not a string as expected."},
      {"sendMessage", {"{}", O, 1}, "Second parameter to Core.sendMessage is not a string as expected."},
      {"sendMessage", {"{}", "c", -1},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {"{}", "c", 2147483648.0},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {"{}", "c", -1.5},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {"{}", "c", "abc"},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {"{}", "c", U},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {"{}", "c", O},
       "Third parameter to Core.sendMessage is not an unsigned integer as expected."},
      {"sendMessage", {O, O, -1}, "First parameter to Core.sendMessage is not a string as expected."},
  };
  const LogSince log;
  // All rows run on this one Core, so each row also shows that the refusals before it left the
  // object answering.
  const ObjectRef core = createCore();
  ASSERT_TRUE(core);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const BadCall& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": Core." << c.method << " with "
                                    << c.args.size() << " arguments");
    const CallResult r = browser.invoke(core, c.method, resolve(c.args, object, function));
    // The call counts as ok although it throws: ok is false when the object has no such method, as
    // with "close" further down.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exception(), c.text);
    EXPECT_TRUE(r.value.isUndefined()) << r.value;
  }
  // A refused call starts nothing.
  EXPECT_FALSE(log.has("Starting up connection.")) << log.text();
  EXPECT_EQ(browser.pendingCalls(), 0u);
}

TEST_P(CorePageArgs, SendMessageCountErrorWritesAPlainLogLine) {
  const ObjectRef core = createCore();
  // Made after the Core, so the counts below cover the sendMessage calls alone.
  const LogSince log;
  EXPECT_EQ(browser.invoke(core, "sendMessage", {"{}"}).exception(),
            "Wrong number of parameters to Core.sendMessage.");
  // Written without a source position: the text follows the line's time and thread part.
  EXPECT_EQ(log.count("] CCore::sendMessage: Returning to JavaScript with exception.\n"), 1u)
      << log.text();
  // Type errors write nothing.
  EXPECT_TRUE(browser.invoke(core, "sendMessage", {"{}", "c", -1}).threw());
  // Still one in the same stretch of log, so the call with -1 added no line.
  EXPECT_EQ(log.count("Returning to JavaScript with exception."), 1u);
}

// Neither startup nor connect is called first, so true means that the object accepted the message,
// not that a core received it.
TEST_P(CorePageArgs, SendMessageQueuesWhateverConvertsAndNeedsNoLink) {
  const ObjectRef core = createCore();
  struct Case {
    Value version;
  };
  // Fractions, null, booleans and strings starting with digits are accepted: "12abc" passes here,
  // while "abc" is refused in the table above. Only acceptance is checked, not the number each
  // value turns into.
  const Case cases[] = {{0}, {2147483647}, {2147483647.0}, {3.9}, {"7"}, {"12abc"}, {Value::null()},
                        {true}};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": version " << cases[i].version);
    const CallResult r = browser.invoke(core, "sendMessage", {"{}", "c", cases[i].version});
    EXPECT_FALSE(r.threw()) << r;
    EXPECT_EQ(r.value, Value(true));
  }
  // Strings convert from other types too.
  EXPECT_EQ(browser.invoke(core, "sendMessage", {5, Value::null(), 1}).value, Value(true));
}

TEST_P(CorePageArgs, DisconnectOfANeverStartedCoreReturnsTrue) {
  const ObjectRef core = createCore();
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
  // Repeated on the same object: disconnecting again is no error.
  EXPECT_EQ(browser.invoke(core, "disconnect").value, Value(true));
}

TEST_P(CorePageArgs, StartupWithoutAnyCoreReturnsFalseAndStartsNothing) {
  const ObjectRef core = createCore();
  const LogSince log;
  // All six arguments are valid, so the call gets past the parameter checks and reaches the search
  // for a core.
  const CallResult r =
      browser.invoke(core, "startup", {function, function, "a", "b", false, false});
  // A missing core shows as a false result without an exception, unlike a bad parameter, so a page
  // has to look at both.
  EXPECT_FALSE(r.threw()) << r;
  EXPECT_EQ(r.value, Value(false));
  EXPECT_TRUE(log.has("No included Core directory exists at: ")) << log.text();
  EXPECT_FALSE(log.has("Starting up connection."));
}

TEST_P(CorePageArgs, StartupWithoutStartupScriptLooksForThreeNamesAndReturnsFalse) {
  // The core's files lie under this directory, so it has to outlive the startup call.
  testsupport::TempDir tmp;
  const auto coreDir = corepage::makeCore(tmp.path(), "");
  corepage::installCore(coreDir);
  const ObjectRef core = createCore();
  const LogSince log;
  EXPECT_EQ(browser.invoke(core, "startup", {function, function, "a", "b", false, false}).value,
            Value(false));
  const std::string base = (coreDir / "Code" / "tarsel" / "startup.py").string();
  // One copy of the log for all four searches, so that the positions can be compared.
  const std::string text = log.text();
  // The line end belongs to the search: "startup.py" is also the beginning of "startup.pyc" and
  // "startup.pyo", and without it this could match one of their lines.
  const size_t py = text.find("Haven't found startup script yet, looked for: " + base + "\n");
  const size_t pyc = text.find("Haven't found startup script yet, looked for: " + base + "c\n");
  const size_t pyo = text.find("Haven't found startup script yet, looked for: " + base + "o\n");
  const size_t failed = text.find("Failed to find startup script.");
  ASSERT_NE(py, std::string::npos) << text;
  ASSERT_NE(pyc, std::string::npos) << text;
  ASSERT_NE(pyo, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  // The order is .py, .pyc, .pyo, and the failure is logged only after all three were looked for.
  EXPECT_LT(py, pyc);
  EXPECT_LT(pyc, pyo);
  EXPECT_LT(pyo, failed);
  EXPECT_FALSE(log.has("Starting up connection."));
}

TEST_P(CorePageArgs, StartupWithoutPageAddressThrows) {
  testsupport::TempDir tmp;
  // A core has to be installed here, otherwise startup would return false before it asks for the
  // page's address.
  corepage::installCore(corepage::makeCore(tmp.path()));
  const ObjectRef core = createCore();
  const LogSince log;
  // The page's address comes from the window: refuse the window and there is none. (The call
  // gate reads it first, and gets it.)
  browser.failCalls(Api::GetValue, -1, 1);
  const CallResult r =
      browser.invoke(core, "startup", {function, function, "a", "b", false, false});
  // Lifted before the checks, so the refusal does not reach into teardown.
  browser.clearFailures();
  EXPECT_EQ(r.exception(), "Unable to determine base URL of page.");
  EXPECT_FALSE(log.has("Starting up connection."));
}

// ---- Plugin.createModule

TEST_P(CorePageArgs, CreateModuleBadNamesGetTheirTexts) {
  struct Case {
    std::vector<Value> args;
    const char* text;
  };
  // Names must match exactly, so another case or a trailing space is enough to miss. Only objects
  // and functions fail as non-strings; null, undefined, 5 and true are turned into text and looked
  // up. The "%s%n" row shows that a name comes back unchanged and is not taken as a format.
  const Case cases[] = {
      {{}, "Wrong number of parameters to Plugin.createModule()."},
      {{"Core", "Core"}, "Wrong number of parameters to Plugin.createModule()."},
      {{kObject}, "First parameter to Plugin.CreateModule is not a string."},
      {{kFunction}, "First parameter to Plugin.CreateModule is not a string."},
      {{"core"}, "No such module: core"},
      {{"CORE"}, "No such module: CORE"},
      {{"Core "}, "No such module: Core "},
      {{"desktop"}, "No such module: desktop"},
      {{""}, "No such module: "},
      {{"%s%n"}, "No such module: %s%n"},
      {{Value::null()}, "No such module: null"},
      {{Value::undefined()}, "No such module: undefined"},
      {{5}, "No such module: 5"},
      {{true}, "No such module: true"},
  };
  // Counted once the fixture's own objects exist, so they are in both totals.
  const size_t before = browser.liveObjects();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const CallResult r =
        browser.invoke(plugin, "createModule", resolve(cases[i].args, object, function));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exception(), cases[i].text);
    EXPECT_TRUE(r.value.isUndefined()) << r.value;
  }
  EXPECT_EQ(browser.liveObjects(), before);  // no module object was made
}

TEST_P(CorePageArgs, CreateModuleMakesANewObjectOfTheNamedKindEachTime) {
  const LogSince log;
  struct Case {
    const char* name;
    const char* hasMethod;
    const char* lacksMethod;
  };
  // A method that one side has and the other lacks tells Core from the other two. Desktop and
  // Integration have the same row contents, so this table does not tell them apart.
  const Case cases[] = {{"Core", "startup", "openDialog"},
                        {"Desktop", "openDialog", "startup"},
                        {"Integration", "openDialog", "startup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResult first = browser.invoke(plugin, "createModule", {c.name});
    const CallResult second = browser.invoke(plugin, "createModule", {c.name});
    ASSERT_TRUE(first.value.isObject()) << first;
    ASSERT_TRUE(second.value.isObject()) << second;
    // Both results are still held here, so different references mean two live objects and not one
    // address used again.
    EXPECT_NE(first.value.asObject(), second.value.asObject());
    // The page holds the only reference.
    EXPECT_EQ(first.value.asObject().refCount(), 1u);
    EXPECT_TRUE(browser.hasMethod(first.value.asObject(), c.hasMethod));
    EXPECT_FALSE(browser.hasMethod(first.value.asObject(), c.lacksMethod));
    // Two calls for each name, and the name with its line end keeps the counts apart.
    EXPECT_EQ(log.count(std::string("Called to create module: ") + c.name + "\n"), 2u);
  }
  // Core's four methods, with case.
  const ObjectRef core = createCore();
  for (const char* name : {"startup", "connect", "disconnect", "sendMessage"}) {
    EXPECT_TRUE(browser.hasMethod(core, name)) << name;
  }
  // Method names are matched with case, like module names.
  EXPECT_FALSE(browser.hasMethod(core, "SendMessage"));
  EXPECT_FALSE(browser.invoke(core, "close").ok);
}

TEST_P(CorePageArgs, CreateModuleGivesNullWhenTheBrowserCannotCreateTheObject) {
  const size_t before = browser.liveObjects();
  // Makes the browser refuse to create an object, so the plug-in has nothing to return.
  browser.failCalls(Api::CreateObject, 1);
  const CallResult r = browser.invoke(plugin, "createModule", {"Core"});
  browser.clearFailures();
  EXPECT_FALSE(r.threw()) << r;
  // The page gets null here and not an exception, which is kept for bad arguments and unknown
  // names.
  EXPECT_TRUE(r.value.isNull()) << r.value;
  EXPECT_EQ(browser.liveObjects(), before);
}

TEST_P(CorePageArgs, DroppingACoreDestroysItAndClosesNothingTwice) {
  const LogSince log;
  ObjectRef core = createCore();
  // Taken while the reference is held, since it is empty afterwards. The pointer only serves to
  // ask the browser about the object and is not followed.
  NPObject* raw = core.get();
  // This was the only reference, so the Core is destroyed within this statement and its closing
  // lines are in the log when it is read below.
  core = {};
  EXPECT_FALSE(browser.isAlive(raw));
  const std::string text = log.text();
  // This Core was never started, yet its destruction still logs the start and the end of closing.
  const size_t closing = text.find("Closing connection.");
  const size_t done = text.find("Done closing connection, exiting.");
  ASSERT_NE(closing, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(closing, done);
}

// Runs each TEST_P above twice, first with integers kept as Int32, then with every number as a
// double.
INSTANTIATE_TEST_SUITE_P(Numbers, CorePageArgs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Becomes the end of the test's name, as in
                           // Numbers/CorePageArgs.DisconnectOfANeverStartedCoreReturnsTrue/AsInt32.
                           // The framework needs these to be unique and made of letters, digits or
                           // underscores.
                           return info.param ? std::string("AsDouble") : std::string("AsInt32");
                         });

}  // namespace
