// The built plug-in library, loaded by the test browser as a Linux browser loads it: the scan,
// NP_Initialize and NP_GetEntryPoints with each table size, the instance functions, and the
// scriptable object's binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "TestBrowser.h"

using testbrowser::Browser;
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;

namespace {

// The plug-in writes its log under $XDG_DATA_HOME: give it a directory of its own.
class DataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char templ[] = "/tmp/npapi-blackbox-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
// Registration happens during static initialization, so SetUp runs before the first test.
// GoogleTest owns and deletes the object; the variable exists to hold the call.
const auto* const dataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

// Neither null nor a likely pointer when repeated, so a field left alone can be told from one
// cleared or filled.
constexpr unsigned char kSentinel = 0xAB;

// The first fourteen function fields (newp..setvalue, javaClass among them) and the later five.
struct Filled {
  // True when the whole early group was filled.
  bool early;
  bool late;
};

bool allSentinel(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != kSentinel) return false;
  return true;
}

// Sorts a table into its two groups and checks that neither is filled by halves. javaClass is not
// in the list, because a filled table must hold null there.
Filled filledFields(const NPPluginFuncs& t) {
  const void* early[] = {reinterpret_cast<const void*>(t.newp),
                         reinterpret_cast<const void*>(t.destroy),
                         reinterpret_cast<const void*>(t.setwindow),
                         reinterpret_cast<const void*>(t.newstream),
                         reinterpret_cast<const void*>(t.destroystream),
                         reinterpret_cast<const void*>(t.asfile),
                         reinterpret_cast<const void*>(t.writeready),
                         reinterpret_cast<const void*>(t.write),
                         reinterpret_cast<const void*>(t.print),
                         reinterpret_cast<const void*>(t.event),
                         reinterpret_cast<const void*>(t.urlnotify),
                         reinterpret_cast<const void*>(t.getvalue),
                         reinterpret_cast<const void*>(t.setvalue)};
  bool anyEarly = false, allEarly = true;
  for (const void* f : early) {
    // A field counts as set when it is neither the sentinel pattern nor null.
    const bool set = !allSentinel(&f, sizeof(f)) && f != nullptr;
    anyEarly = anyEarly || set;
    allEarly = allEarly && set;
  }
  EXPECT_EQ(anyEarly, allEarly) << "the first fields are filled together";
  if (allEarly) {
    EXPECT_EQ(t.javaClass, nullptr);
  }
  // With 8-byte pointers the five late fields take 160 - 120 = 40 bytes. A single changed byte
  // makes late true, and then null is not accepted in any of the five.
  const size_t lateBytes = sizeof(NPPluginFuncs) - offsetof(NPPluginFuncs, gotfocus);
  const bool late = !allSentinel(&t.gotfocus, lateBytes);
  if (late) {
    EXPECT_NE(t.gotfocus, nullptr);
    EXPECT_NE(t.lostfocus, nullptr);
    EXPECT_NE(t.urlredirectnotify, nullptr);
    EXPECT_NE(t.clearsitedata, nullptr);
    EXPECT_NE(t.getsiteswithdata, nullptr);
  }
  return Filled{allEarly, late};
}

// early and late say which groups must be filled for this size; expected is the NPError as a
// number, 3 being NPERR_INVALID_FUNCTABLE_ERROR.
struct SizeCase {
  uint16_t size;
  NPError expected;
  bool early;
  bool late;
};

// With 8-byte pointers, size, version and padding take 8 bytes and fourteen pointers 112, so the
// early group ends at 120; five more pointers end at 160. 119 and 159 are one byte short of those
// borders: the first is refused, the second gets the early group alone. 0xFFFF claims more than
// the known table and is filled like 160.
const SizeCase kSizeCases[] = {
    {0, 3, false, false},     {119, 3, false, false}, {120, 0, true, false},
    {159, 0, true, false},    {160, 0, true, true},   {0xFFFF, 0, true, true},
};

// A table of sentinel bytes with the size a browser of this case writes.
NPPluginFuncs sentinelTable(const SizeCase& c) {
  // The memory always has the full structure size whatever c.size claims, so a write past the
  // claimed size lands in sentinel bytes and is noticed.
  NPPluginFuncs table;
  memset(&table, kSentinel, sizeof(table));
  table.size = c.size;
  return table;
}

// What the plug-in must have left in a table of this case.
void expectFilledAsSized(const NPPluginFuncs& table, const SizeCase& c) {
  EXPECT_EQ(table.size, c.size) << "the size field is the browser's";
  // A refused table keeps its two sentinel bytes, which read as 0xABAB.
  EXPECT_EQ(table.version, c.expected == 0 ? 27 : (kSentinel << 8 | kSentinel));
  const Filled f = filledFields(table);
  EXPECT_EQ(f.early, c.early);
  EXPECT_EQ(f.late, c.late);
}

}  // namespace

TEST(Initialize, FillsThePluginTableAsABrowserPassesIt) {
  Browser browser;
  EXPECT_EQ(browser.initializeResult(), NPERR_NO_ERROR);
  EXPECT_EQ(browser.pluginFuncs().version, 27);
  EXPECT_EQ(browser.pluginFuncs().size, sizeof(NPPluginFuncs));
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.size);
    NPPluginFuncs table = sentinelTable(c);
    // Through NP_Initialize with both tables, as Linux browsers call it.
    NPNetscapeFuncs* bFuncs = browser.browserFuncs();
    // The Browser constructor has already initialized the library, so this also shows that
    // repeated calls succeed or fail by the table they are given.
    EXPECT_EQ(browser.entryPoints().initialize(bFuncs, &table), c.expected);
    expectFilledAsSized(table, c);
    if (c.early) {
      // Repeated initialization hands out the same function as the first one did.
      EXPECT_EQ(table.newp, browser.pluginFuncs().newp);
    }
  }
}

TEST(GetEntryPoints, FillsWhatTheSizeCovers) {
  Browser browser;
  // A null table is answered with an error and not dereferenced.
  EXPECT_EQ(browser.entryPoints().getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.size);
    NPPluginFuncs table = sentinelTable(c);
    EXPECT_EQ(browser.entryPoints().getEntryPoints(&table), c.expected);
    expectFilledAsSized(table, c);
    if (c.late) {
      EXPECT_EQ(table.getsiteswithdata, browser.pluginFuncs().getsiteswithdata);
    }
  }
}

// Calls the instance functions with a null NPP and with an NPP that has no object behind it. Where
// the two are told apart, the first gives 2 (NPERR_INVALID_INSTANCE_ERROR) and the second 1
// (NPERR_GENERIC_ERROR). Destroy accepts the second, as there is nothing to delete.
TEST(InstanceFunctions, NoInstanceAndNoObject) {
  Browser browser;
  const NPPluginFuncs& f = browser.pluginFuncs();
  // Value initialization makes pdata null, which is how an NPP without an object looks.
  NPP_t empty{};
  NPP none = nullptr;
  NPP noObject = &empty;
  char* value = nullptr;
  uint16_t stype = 0;
  struct Case {
    const char* name;
    int noInstance;
    int noObject;
    std::function<int(NPP)> call;
  };
  // The lambdas refer to f, value and stype by reference, so these have to stay in scope until the
  // loop has run. ClearSiteData takes no NPP and gives the same answer twice.
  const Case cases[] = {
      {"New", 2, 0, [&](NPP p) {
         if (p != nullptr) return 0;  // with an NPP it makes an object; see below
         return static_cast<int>(f.newp(nullptr, p, NP_EMBED, 0, nullptr, nullptr, nullptr));
       }},
      {"Destroy", 2, 0, [&](NPP p) { return static_cast<int>(f.destroy(p, nullptr)); }},
      {"SetWindow", 2, 1, [&](NPP p) { return static_cast<int>(f.setwindow(p, nullptr)); }},
      {"NewStream", 2, 1,
       [&](NPP p) { return static_cast<int>(f.newstream(p, nullptr, nullptr, 0, &stype)); }},
      {"DestroyStream", 2, 1,
       [&](NPP p) { return static_cast<int>(f.destroystream(p, nullptr, NPRES_DONE)); }},
      {"WriteReady", -1, -1, [&](NPP p) { return static_cast<int>(f.writeready(p, nullptr)); }},
      {"Write", -1, -1,
       [&](NPP p) { return static_cast<int>(f.write(p, nullptr, 0, 0, nullptr)); }},
      {"HandleEvent", 0, 0, [&](NPP p) { return static_cast<int>(f.event(p, nullptr)); }},
      {"GetValue", 2, 1,
       [&](NPP p) { return static_cast<int>(f.getvalue(p, NPPVpluginNameString, &value)); }},
      {"SetValue", 2, 1,
       [&](NPP p) { return static_cast<int>(f.setvalue(p, NPNVWindowNPObject, nullptr)); }},
      {"GotFocus", 0, 0, [&](NPP p) { return static_cast<int>(f.gotfocus(p, NPFocusNext)); }},
      {"ClearSiteData", 0, 0, [&](NPP) { return static_cast<int>(f.clearsitedata("x", 0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(none), c.noInstance);
    EXPECT_EQ(c.call(noObject), c.noObject);
  }
  // These report nothing; they must simply not fail.
  for (NPP p : {none, noObject}) {
    f.asfile(p, nullptr, "/tmp/x");
    f.print(p, nullptr);
    f.urlnotify(p, "http://127.0.0.1/", NPRES_DONE, nullptr);
    f.lostfocus(p);
    f.urlredirectnotify(p, "http://127.0.0.1/", 302, nullptr);
  }
  EXPECT_EQ(f.getsiteswithdata(), nullptr);
}

// Some answers differ from those given without an object: SetWindow now succeeds instead of
// returning 1, and GotFocus returns 1 instead of 0. That shows the calls arrive at the instance.
TEST(InstanceFunctions, ForwardToTheInstanceObject) {
  Browser browser;
  testbrowser::Instance& inst = browser.createInstance();
  ASSERT_EQ(inst.newResult(), NPERR_NO_ERROR);
  const NPPluginFuncs& f = browser.pluginFuncs();
  uint16_t stype = 0;
  EXPECT_EQ(f.setwindow(inst.npp(), nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(f.newstream(inst.npp(), nullptr, nullptr, 0, &stype), NPERR_GENERIC_ERROR);
  EXPECT_EQ(f.destroystream(inst.npp(), nullptr, NPRES_DONE), NPERR_GENERIC_ERROR);
  EXPECT_EQ(f.writeready(inst.npp(), nullptr), -1);
  EXPECT_EQ(f.write(inst.npp(), nullptr, 0, 0, nullptr), -1);
  EXPECT_EQ(f.event(inst.npp(), nullptr), 0);
  EXPECT_EQ(f.gotfocus(inst.npp(), NPFocusNext), 1);
  EXPECT_EQ(f.setvalue(inst.npp(), NPNVWindowNPObject, nullptr), NPERR_GENERIC_ERROR);

  char* name = nullptr;
  EXPECT_EQ(inst.getValue(NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Plumo");
  char* description = nullptr;
  EXPECT_EQ(inst.getValue(NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
  EXPECT_EQ(description, browser.info().description);
  // The variable is a one-byte NPBool. The second byte is a guard: writing an int here would
  // overwrite it.
  unsigned char window[2] = {0xAA, 0xAA};
  EXPECT_EQ(inst.getValue(NPPVpluginWindowBool, window), NPERR_NO_ERROR);
  EXPECT_EQ(window[0], 0);
  EXPECT_EQ(window[1], 0xAA);
  EXPECT_EQ(inst.getValue(NPPVpluginNeedsXEmbed, window), NPERR_GENERIC_ERROR);
  EXPECT_EQ(browser.destroyInstance(inst), NPERR_NO_ERROR);
}

TEST(ScriptableObject, SameObjectEachRequestOneMoreReferenceEach) {
  Browser browser;
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef first = inst.scriptableObject();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.refCount(), 2u) << "the instance's and the browser's";
  ObjectRef second = inst.scriptableObject();
  EXPECT_EQ(second, first);
  EXPECT_EQ(first.refCount(), 3u);
  // A borrowed pointer. After destroyInstance it serves as an address to look up and must not be
  // dereferenced.
  NPObject* raw = first.get();
  first = ObjectRef();
  second = ObjectRef();
  EXPECT_TRUE(browser.isAlive(raw)) << "the instance keeps its own";
  // With both page references gone the instance holds the last one, so destroying it frees the
  // object.
  EXPECT_EQ(browser.destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_FALSE(browser.isAlive(raw));
}

TEST(ScriptableObject, OutlivesItsInstanceWhileThePageHoldsIt) {
  Browser browser;
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef plugin = inst.scriptableObject();
  EXPECT_EQ(browser.destroyInstance(inst), NPERR_NO_ERROR);
  ASSERT_TRUE(browser.isAlive(plugin.get()));
  // The instance gave back its reference, which leaves the page's. The method call below must then
  // work without a live instance.
  EXPECT_EQ(plugin.refCount(), 1u);
  EXPECT_TRUE(browser.invoke(plugin, "checkInstall").ok);
}

TEST(ScriptableObject, MethodsByExactNameAndNoProperties) {
  Browser browser;
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef plugin = inst.scriptableObject();
  EXPECT_TRUE(browser.hasMethod(plugin, "getVersion"));
  EXPECT_FALSE(browser.hasMethod(plugin, "GetVersion"));
  EXPECT_FALSE(browser.hasProperty(plugin, "getVersion"));
  EXPECT_FALSE(browser.getProperty(plugin, "getVersion").ok);
  EXPECT_FALSE(browser.setProperty(plugin, "getVersion", Value(1)).ok);
  EXPECT_FALSE(browser.invokeDefault(plugin).ok);
  // An unknown method is refused by the return value alone: no exception is set and the result
  // stays undefined.
  CallResult r = browser.invoke(plugin, "noSuchMethod", {1});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.threw());
  EXPECT_TRUE(r.value.isUndefined());
}

TEST(ScriptableObject, ValueExceptionsFromAMethodReachThePage) {
  Browser browser;
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef plugin = inst.scriptableObject();
  // This one is raised as a JsValueException, not a JsException.
  CallResult r = browser.invoke(plugin, "getWritableDirectory", {1});
  // The call counts as handled even though it threw; the page learns of the error from the
  // exception, so ok alone does not mean success.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exception(), "Wrong number of parameters to Plugin.getWritableDirectory.");
  EXPECT_TRUE(r.value.isUndefined());
}

TEST(ScriptableObject, NumbersGivenAsDoublesAsWebKitGivesThem) {
  testbrowser::Options options;
  // The argument 1 then arrives as the double 1.0, and the method must still accept it as a whole
  // number.
  options.numbersAsDouble = true;
  Browser browser(options);
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef plugin = inst.scriptableObject();
  EXPECT_EQ(browser.invoke(plugin, "getVersion", {1}).value, Value(TARSEL_PLUGIN_VERSION_TEXT));
}
