// The plug-in library's entry points, instance functions and browser call layer, linked with a
// test product.
#include <algorithm>
#include <cstring>
#include <functional>

#include "NpapiPlugin.h"
#include "library_fixture.h"

using testbrowser::Browser;

namespace {

// Restores the browser table the plug-in holds when a test stored another.
class TableRestorer {
 public:
  // Only remembers the pointer and never reads through it, so a null or stale table can be passed;
  // the caller passes the table to be put back.
  explicit TableRestorer(NPNetscapeFuncs* table) : table_(table) {}
  // Runs however the test leaves its scope. Where a test hands over a table on its own stack, the
  // library would otherwise keep pointing at it after the test ends. Declare the restorer after
  // the Browser so that it is destroyed first.
  ~TableRestorer() { _npapi_lib_internal::npapiSetNpnInterface(table_); }

 private:
  NPNetscapeFuncs* table_;
};

}  // namespace

// The high byte of a version is the major number and the low byte the minor: 0x00FF is 0.255 and
// passes, while the next value, 0x0100, is 1.0 and gets 8, NPERR_INCOMPATIBLE_VERSION_ERROR.
TEST(NpInitialize, BrowserVersionMajorZeroIsAcceptedAndMajorOneRefused) {
  Browser browser(testsupport::linkedOptions());
  NPNetscapeFuncs* real = browser.browserFuncs();
  TableRestorer restore(real);
  struct Case {
    uint16_t version;
    NPError expected;
    // Whether the library should now hold the address of the table it was given.
    bool stored;
  };
  const Case cases[] = {{0x0000, 0, true}, {0x001B, 0, true}, {0x00FF, 0, true},
                        {0x0100, 8, false}, {0x011B, 8, false}, {0xFFFF, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Starts each case from a known table. After an accepted case the library still points at the
    // previous round's copy, which no longer exists.
    _npapi_lib_internal::npapiSetNpnInterface(real);
    NPNetscapeFuncs copy = *real;
    copy.version = c.version;
    // Zeroed, so a non-null newp afterwards can only have come from NP_Initialize.
    NPPluginFuncs funcs{};
    funcs.size = sizeof(funcs);
    EXPECT_EQ(NP_Initialize(&copy, &funcs), c.expected);
    // Compares addresses: the library keeps the browser's table itself, not a copy, so that table
    // has to outlive its use.
    EXPECT_EQ(_npapi_lib_internal::npapiGetNpnInterface(), c.stored ? &copy : real);
    // Refused: the plug-in table is not touched either.
    EXPECT_EQ(funcs.newp != nullptr, c.stored);
  }
}

TEST(NpInitialize, MissingOrShortTablesAreInvalidAndStoreNothing) {
  Browser browser(testsupport::linkedOptions());
  NPNetscapeFuncs* real = browser.browserFuncs();
  TableRestorer restore(real);
  // A valid table at an address of its own; had a refused call stored it, the check against real
  // below would fail.
  NPNetscapeFuncs copy = *real;
  NPPluginFuncs shortTable{};
  shortTable.size = 119;
  // Full size, so in the first call the null browser table is the only thing wrong.
  NPPluginFuncs table{};
  table.size = sizeof(table);
  EXPECT_EQ(NP_Initialize(nullptr, &table), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(NP_Initialize(&copy, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(NP_Initialize(&copy, &shortTable), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(_npapi_lib_internal::npapiGetNpnInterface(), real);
  // The size was readable but too small, and the zero version shows that nothing else in the table
  // was filled in.
  EXPECT_EQ(shortTable.version, 0);
  EXPECT_EQ(table.newp, nullptr);
}

// What a browser sees of NP_GetValue and NP_GetMIMEDescription is in entry_points_test.cpp, for
// this library and the built plug-in alike; the type the instance checks is the bare type.
TEST(NpGetValue, MimeTypeIsTheBareType) {
  // The description holds type, file extensions and text, separated by colons. The extensions are
  // empty here, hence the two colons in a row; the bare type is what stands before the first.
  EXPECT_STREQ(NP_GetMIMEDescription(), "application/x-tarsel::Test Plug: a library test");
  EXPECT_STREQ(_npapi_lib_internal::npapiPluginMimeType, "application/x-tarsel");
}

// ---- the browser call layer's version gates

namespace {
struct GateCase {
  const char* name;
  // Returns int so that calls giving an NPError and NPN_Write, which gives a byte count or -1, fit
  // in one table.
  std::function<int()> call;
  uint16_t version;
  int expected;  // 8 or -1 from the gate; otherwise what the test browser answers
};
}  // namespace

// Each call is tried on both sides of its limit: minor 9 for the two notify calls, minor 8 for the
// stream calls. Version 0x0100 has minor 0, below both limits, yet passes because its major is not
// 0.
TEST(NpnLayer, OldBrowsersAreRefusedWithoutACall) {
  Browser browser(testsupport::linkedOptions());
  const std::function<int()> getUrlNotify = [] {
    return NPN_GetURLNotify(nullptr, "http://127.0.0.1/", nullptr, nullptr);
  };
  const std::function<int()> postUrlNotify = [] {
    return NPN_PostURLNotify(nullptr, "http://127.0.0.1/", nullptr, 0, "", 0, nullptr);
  };
  const std::function<int()> newStream = [] {
    return NPN_NewStream(nullptr, nullptr, nullptr, nullptr);
  };
  const std::function<int()> destroyStream = [] {
    return NPN_DestroyStream(nullptr, nullptr, NPRES_DONE);
  };
  const std::function<int()> write = [] { return NPN_Write(nullptr, nullptr, 0, nullptr); };
  // The test browser answers 1 (generic error) for streams and URLs, and 0 bytes for a write.
  const GateCase cases[] = {
      {"GetURLNotify", getUrlNotify, 0x0008, 8},   {"GetURLNotify", getUrlNotify, 0x0009, 1},
      {"PostURLNotify", postUrlNotify, 0x0008, 8}, {"PostURLNotify", postUrlNotify, 0x0009, 1},
      {"NewStream", newStream, 0x0007, 8},         {"NewStream", newStream, 0x0008, 1},
      {"DestroyStream", destroyStream, 0x0007, 8}, {"DestroyStream", destroyStream, 0x0008, 1},
      {"Write", write, 0x0007, -1},                {"Write", write, 0x0008, 0},
      // Only major version 0 is gated.
      {"GetURLNotify", getUrlNotify, 0x0100, 1},   {"Write", write, 0x0100, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at version " + std::to_string(c.version));
    // Changed on a browser that is already set up, so the gate must go by the version current at
    // the call, not one remembered from initialization.
    browser.setBrowserVersion(c.version);
    EXPECT_EQ(c.call(), c.expected);
  }
}

namespace {
// Serves both as the run counter and, through its address, as the user data that countRun expects
// back.
int asyncRuns = 0;
void countRun(void* data) {
  ++asyncRuns;
  EXPECT_EQ(data, &asyncRuns);
}
}  // namespace

// The call returns nothing, so the length of the browser's queue is the only sign of a drop. The
// limit lies between 0x0012 (18) and 0x0013 (19); 0x0100 is queued although its minor is 0.
TEST(NpnLayer, AsyncCallIsDroppedSilentlyBelowVersion19) {
  struct Case {
    uint16_t version;
    size_t queued;
  };
  const Case cases[] = {{0x0012, 0}, {0x0013, 1}, {0x001B, 1}, {0x0100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A new browser for each case starts with an empty queue, and the instance is created before
    // the version is lowered.
    Browser browser(testsupport::linkedOptions());
    testbrowser::Instance& inst = browser.createInstance();
    browser.setBrowserVersion(c.version);
    asyncRuns = 0;
    NPN_PluginThreadAsyncCall(inst.npp(), &countRun, &asyncRuns);
    EXPECT_EQ(browser.pendingCalls(), c.queued);
    EXPECT_EQ(asyncRuns, 0) << "runs only when the main loop is pumped";
    // pump returns the number of calls it ran, which must match both the queue length and the
    // counter.
    EXPECT_EQ(browser.pump(), c.queued);
    EXPECT_EQ(asyncRuns, static_cast<int>(c.queued));
    // Back to 0.27 before the browser and its instance are torn down at the end of the round.
    browser.setBrowserVersion(27);
  }
}

TEST(NpnLayer, VersionReportsPluginAndBrowserVersions) {
  Browser browser(testsupport::linkedOptions());
  browser.setBrowserVersion(0x0113);
  // None of these is a possible version number, so a value left unwritten would show.
  int pluginMajor = -1, pluginMinor = -1, browserMajor = -1, browserMinor = -1;
  NPN_Version(&pluginMajor, &pluginMinor, &browserMajor, &browserMinor);
  EXPECT_EQ(pluginMajor, 0);
  EXPECT_EQ(pluginMinor, 27);
  EXPECT_EQ(browserMajor, 1);
  EXPECT_EQ(browserMinor, 0x13);
  browser.setBrowserVersion(27);
}

// With a table, releasing a variant resets its type to void; the type staying Int32 shows that the
// call returned early. An integer owns no memory, so nothing leaks.
TEST(NpnLayer, ReleaseVariantValueWithoutATableDoesNothing) {
  NPNetscapeFuncs* stored = _npapi_lib_internal::npapiGetNpnInterface();
  TableRestorer restore(stored);
  _npapi_lib_internal::npapiSetNpnInterface(nullptr);
  NPVariant v;
  v.type = NPVariantType_Int32;
  v.value.intValue = 5;
  NPN_ReleaseVariantValue(&v);
  EXPECT_EQ(v.type, NPVariantType_Int32);
}

// ---- instance functions

TEST(NppNew, CreatesTheInstanceObjectAndRunsItsHookOnce) {
  Browser browser(testsupport::linkedOptions());
  // The counter is static and shared by all tests, so it is reset before the instances are
  // created; two instances then give exactly 2.
  TestPlugin::hooks = 0;
  testbrowser::Instance& a = browser.createInstance();
  testbrowser::Instance& b = browser.createInstance();
  EXPECT_EQ(a.newResult(), NPERR_NO_ERROR);
  EXPECT_NE(a.npp()->pdata, nullptr);
  EXPECT_NE(a.npp()->pdata, b.npp()->pdata);
  EXPECT_EQ(TestPlugin::hooks, 2);
  // The test browser's Instance stays readable after the destroy, which lets the next line see
  // that pdata was cleared.
  EXPECT_EQ(browser.destroyInstance(a), NPERR_NO_ERROR);
  EXPECT_EQ(a.npp()->pdata, nullptr);
}

TEST(NppNew, OutOfMemoryIsReportedAndNoObjectStored) {
  Browser browser(testsupport::linkedOptions());
  // A static switch, kept on only around createInstance and cleared before the checks, so that no
  // later instance fails because of it.
  TestPlugin::failAllocation = true;
  TestPlugin::hooks = 0;
  testbrowser::Instance& inst = browser.createInstance();
  TestPlugin::failAllocation = false;
  EXPECT_EQ(inst.newResult(), NPERR_OUT_OF_MEMORY_ERROR);
  EXPECT_EQ(inst.npp()->pdata, nullptr);
  EXPECT_EQ(TestPlugin::hooks, 0);
  EXPECT_EQ(NPP_New(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
            NPERR_INVALID_INSTANCE_ERROR);
}

TEST(NpapiPluginBase, KeepsCopiesOfNameAndDescription) {
  Browser browser(testsupport::linkedOptions());
  testbrowser::Instance& inst = browser.createInstance();
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(inst.getValue(NPPVpluginNameString, &name), NPERR_NO_ERROR);
  ASSERT_EQ(inst.getValue(NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
  EXPECT_STREQ(name, TEST_NAME);
  // Compares addresses, not text: equal characters at a different address prove a copy.
  EXPECT_NE(name, TEST_NAME);
  EXPECT_STREQ(description, TEST_DESCRIPTION);
  EXPECT_NE(description, TEST_DESCRIPTION);

  NPP_t npp{};
  NpapiPlugin unnamed(&npp, nullptr, nullptr);
  // Set to something non-null first, so the null below must have been written by GetValue.
  name = TEST_NAME;
  EXPECT_EQ(unnamed.GetValue(NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_EQ(name, nullptr);
}

// Built directly on a local NPP_t, so these are the answers a derived plug-in gives for whatever
// it does not override.
TEST(NpapiPluginBase, BaseOperationsRefuseStreamsAndIgnoreTheRest) {
  NPP_t npp{};
  NpapiPlugin plugin(&npp, TEST_NAME, TEST_DESCRIPTION);
  uint16_t stype = 0;
  EXPECT_EQ(plugin.SetWindow(nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(plugin.NewStream(nullptr, nullptr, 0, &stype), NPERR_GENERIC_ERROR);
  EXPECT_EQ(plugin.DestroyStream(nullptr, NPRES_DONE), NPERR_GENERIC_ERROR);
  EXPECT_EQ(plugin.WriteReady(nullptr), -1);
  EXPECT_EQ(plugin.Write(nullptr, 0, 0, nullptr), -1);
  EXPECT_EQ(plugin.HandleEvent(nullptr), 0);
  EXPECT_EQ(plugin.SetValue(NPNVWindowNPObject, nullptr), NPERR_GENERIC_ERROR);
  unsigned char window[2] = {0xAA, 0xAA};
  EXPECT_EQ(plugin.GetValue(NPPVpluginWindowBool, window), NPERR_NO_ERROR);
  EXPECT_EQ(window[0], 0);
  EXPECT_EQ(window[1], 0xAA) << "an NPBool is one byte";
  // The two-byte buffer could not hold an object pointer, so this relies on the request being
  // refused before anything is written.
  EXPECT_EQ(plugin.GetValue(NPPVpluginScriptableNPObject, window), NPERR_GENERIC_ERROR);
}

// Identifiers are compared by value, so the same string or integer must always give the same one.
// Strings are case-sensitive, and the batch call shares the table with the single one.
TEST(NpnLayer, IdentifiersAreInternedPerStringAndPerInteger) {
  Browser browser(testsupport::linkedOptions());
  NPIdentifier a = NPN_GetStringIdentifier("length");
  EXPECT_EQ(NPN_GetStringIdentifier("length"), a);
  EXPECT_NE(NPN_GetStringIdentifier("Length"), a);
  NPIdentifier seven = NPN_GetIntIdentifier(7);
  EXPECT_EQ(NPN_GetIntIdentifier(7), seven);
  EXPECT_NE(seven, a);
  EXPECT_TRUE(NPN_IdentifierIsString(a));
  EXPECT_FALSE(NPN_IdentifierIsString(seven));
  EXPECT_EQ(NPN_IntFromIdentifier(seven), 7);
  NPUTF8* name = NPN_UTF8FromIdentifier(a);
  EXPECT_STREQ(name, "length");
  // The name is a block allocated for the caller, who must free it with NPN_MemFree.
  NPN_MemFree(name);
  const NPUTF8* names[] = {"length", "push"};
  NPIdentifier ids[2] = {nullptr, nullptr};
  NPN_GetStringIdentifiers(names, 2, ids);
  EXPECT_EQ(ids[0], a);
  EXPECT_EQ(ids[1], NPN_GetStringIdentifier("push"));
}

TEST(TestBrowserPage, NumbersAsDoublesOnlyTowardThePlugin) {
  testbrowser::Options options = testsupport::linkedOptions();
  options.numbersAsDouble = true;
  Browser browser(options);
  testbrowser::Instance& inst = browser.createInstance();
  testbrowser::ObjectRef page = browser.newObject();
  ASSERT_TRUE(browser.setProperty(page, "n", testbrowser::Value(1)).ok);
  // Setting and reading a page object's property does not pass through the plug-in, so 1 stays an
  // integer; echo below receives it as 1.0 and returns it that way.
  EXPECT_EQ(browser.getProperty(page, "n").value, testbrowser::Value(1));
  testbrowser::ObjectRef obj = inst.scriptableObject();
  EXPECT_EQ(browser.invoke(obj, "echo", {1}).value, testbrowser::Value(1.0));
}

// WebKit hands over exactly a string's bytes, with no NUL after them; so does the test browser,
// so that a plug-in reading past the length is caught here rather than in the field.
TEST(TestBrowserPage, StringsReachThePluginWithoutATerminator) {
  Browser browser(testsupport::linkedOptions());
  testbrowser::Instance& inst = browser.createInstance();
  const std::string url = testbrowser::InstanceOptions().pageUrl;
  NPVariant href;
  href.type = NPVariantType_Void;
  ASSERT_TRUE(NPN_GetProperty(inst.npp(), inst.location().get(), NPN_GetStringIdentifier("href"),
                              &href));
  ASSERT_EQ(href.type, NPVariantType_String);
  // Built from pointer and length, since nothing marks the end of the characters.
  EXPECT_EQ(std::string(href.value.stringValue.UTF8Characters, href.value.stringValue.UTF8Length),
            url);
  // The block must be exactly as long as the URL; one with room for a terminator would be a byte
  // larger and would not match.
  const std::string block = "NPN_MemAlloc block of " + std::to_string(url.size()) + " bytes";
  // Taken while href still holds its string, so the live block is listed; the release comes only
  // after the count.
  const std::vector<std::string> report = browser.leakReport();
  EXPECT_EQ(std::count_if(report.begin(), report.end(),
                          [&](const std::string& line) { return line.rfind(block, 0) == 0; }),
            1)
      << ::testing::PrintToString(report);
  NPN_ReleaseVariantValue(&href);
}
