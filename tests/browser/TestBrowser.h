// The test browser: an in-process NPAPI host that drives the real plug-in black-box.
//
// It loads <build>/plugins/plumo-plugin.so with dlopen (path: $TARSEL_PLUGIN_PATH, else
// TARSEL_BINARY_DIR "/plugins/plumo-plugin.so"), scans it as a Linux browser does (NP_GetValue
// for name and description, NP_GetMIMEDescription) and calls NP_Initialize with both tables.
// It implements the browser's function table faithfully: string and int identifiers, objects
// with reference counts, NPN_MemAlloc blocks, a window per instance with "location.href" and
// "Array()", arrays ("push", "length", indexing), page functions (C++ callables that record their
// calls), NPN_SetException captured per call, and NPN_PluginThreadAsyncCall queued from any
// thread until the test pumps its main loop. At teardown it reports every object still alive
// and every NPN_MemAlloc block not freed as a test failure.
//
//   testbrowser::Browser browser;                     // declare it before any Value/ObjectRef
//   testbrowser::Instance& inst = browser.createInstance();
//   EXPECT_EQ(browser.getProperty(inst.window(), "_plumo_plugin_ready").value, Value(1));
//   testbrowser::ObjectRef plugin = inst.scriptableObject();
//   testbrowser::CallResult r = browser.invoke(plugin, "getVersion", {1});
//   EXPECT_EQ(r.value, Value("1.0.177"));
//   r = browser.invoke(plugin, "getVersion", {3});
//   EXPECT_EQ(r.exception(), "Bad component number in Plugin.getVersion.");
//   testbrowser::ObjectRef cb = browser.newFunction();          // records its calls
//   browser.invoke(plugin, "installCore", {..., cb});
//   ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(cb).size() == 1; }));
//   plugin = {};                                       // drop references before teardown
//
// Threads: the thread that constructs the Browser is the page's main thread; every method of
// Browser, Instance, Value and ObjectRef is called there. The plug-in may call
// NPN_PluginThreadAsyncCall, NPN_MemAlloc and NPN_MemFree from any thread; any other browser
// call from another thread fails the test (a plug-in bug) and gets a failure result. One
// Browser exists at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "npapi_abi.h"

namespace testbrowser {

// A counted reference to an object (the plug-in's or the page's). Copying retains, destruction
// releases; the browser does not count these as plug-in calls.
class ObjectRef {
 public:
  ObjectRef() = default;
  static ObjectRef adopt(NPObject* object);   // takes over one reference
  static ObjectRef retain(NPObject* object);  // adds one
  ObjectRef(const ObjectRef& other);
  ObjectRef(ObjectRef&& other) noexcept;
  ObjectRef& operator=(ObjectRef other) noexcept;
  ~ObjectRef();

  NPObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const ObjectRef& other) const { return object_ == other.object_; }
  bool operator!=(const ObjectRef& other) const { return object_ != other.object_; }
  // The object's count, this reference included.
  uint32_t refCount() const;
  NPObject* release();  // gives up the reference without releasing it

 private:
  NPObject* object_ = nullptr;
};

// A script value as the page sees it.
class Value {
 public:
  enum class Type { Undefined, Null, Bool, Int, Double, String, Object };

  Value() = default;  // undefined
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  Value(int n) : type_(Type::Int), int_(n) {}
  Value(double d) : type_(Type::Double), double_(d) {}
  Value(const char* s) : type_(Type::String), string_(s) {}
  Value(std::string s) : type_(Type::String), string_(std::move(s)) {}
  Value(ObjectRef o) : type_(Type::Object), object_(std::move(o)) {}
  static Value undefined() { return Value(); }
  static Value null();

  Type type() const { return type_; }
  bool isUndefined() const { return type_ == Type::Undefined; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isInt() const { return type_ == Type::Int; }
  bool isDouble() const { return type_ == Type::Double; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return type_ == Type::String; }
  bool isObject() const { return type_ == Type::Object; }

  // Each fails the test (and returns a zero value) when the type differs.
  bool asBool() const;
  int asInt() const;
  double asNumber() const;  // Int or Double
  const std::string& asString() const;
  const ObjectRef& asObject() const;

  // Same type and value (objects by identity).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }
  std::string describe() const;  // e.g. 'string "abc"', 'int 5', 'object 0x...'

 private:
  Type type_ = Type::Undefined;
  bool bool_ = false;
  int int_ = 0;
  double double_ = 0;
  std::string string_;
  ObjectRef object_;
};
std::ostream& operator<<(std::ostream& out, const Value& value);

// What one call from the page into an object gave.
struct CallResult {
  bool ok = false;   // the object's own answer (invoke/getProperty/... returned true)
  Value value;       // the result slot after the call (undefined when none was written)
  std::vector<std::string> exceptions;  // NPN_SetException texts given during the call
  bool threw() const { return !exceptions.empty(); }
  std::string exception() const { return exceptions.empty() ? std::string() : exceptions.back(); }
};
std::ostream& operator<<(std::ostream& out, const CallResult& result);

// A page function's body: gets the arguments, gives the result (undefined if empty).
using PageCallable = std::function<Value(const std::vector<Value>& args)>;
// A page function that sees the plug-in's arguments where they are, as an engine that wraps
// the plug-in's strings for the call instead of copying them; its calls are not recorded.
using RawPageCallable = std::function<void(const NPVariant* args, uint32_t count)>;

// The browser calls the plug-in can be made to fail.
enum class Api { GetValue, GetProperty, SetProperty, Invoke, InvokeDefault, CreateObject, MemAlloc };

// The plug-in library's exports. Loaded with dlopen, or given directly by tests that link the
// plug-in sources.
struct EntryPoints {
  NPError (*getEntryPoints)(NPPluginFuncs*) = nullptr;
  NPError (*initialize)(NPNetscapeFuncs*, NPPluginFuncs*) = nullptr;
  NPError (*shutdown)() = nullptr;
  const char* (*getMIMEDescription)() = nullptr;
  NPError (*getValue)(void*, NPPVariable, void*) = nullptr;
};

// $TARSEL_PLUGIN_PATH, else <build>/plugins/plumo-plugin.so.
std::string defaultPluginPath();
// dlopens the library once per process (never closed) and resolves its exports; throws
// std::runtime_error with dlerror's text when it can't.
const EntryPoints& loadPlugin(const std::string& path);

struct Options {
  std::string pluginPath = defaultPluginPath();
  const EntryPoints* entryPoints = nullptr;  // instead of pluginPath
  uint16_t browserVersion = 27;              // NPNetscapeFuncs.version (major << 8 | minor)
  uint16_t pluginFuncsSize = sizeof(NPPluginFuncs);  // NPPluginFuncs.size given to NP_Initialize
  bool initialize = true;          // call NP_Initialize in the constructor
  bool numbersAsDouble = false;    // hand every number to the plug-in as a Double, as WebKit does
  bool dropCallsOfDestroyedInstances = true;  // as Gecko and WebKit: never run, counted
  bool checkLeaksAtTeardown = true;
  // String arguments of calls into the plug-in point at the page's own bytes, as an engine
  // that hands out its strings without a copy. For benchmarks: the bytes then have a NUL after
  // them, so only the default copies (exactly the bytes) catch a read past the length.
  bool shareStrings = false;
};

struct InstanceOptions {
  std::string pageUrl = "http://127.0.0.1:8080/index.html";  // window.location.href
  std::string mimeType = "application/x-tarsel";
  std::vector<std::pair<std::string, std::string>> params;   // the embed's attributes
  // More properties of the window, set before NPP_New (e.g. "frameElement" for a frame).
  std::vector<std::pair<std::string, Value>> windowProperties;
};

class Browser;

// One plug-in element on its own page, with its window.
class Instance {
 public:
  NPP npp() { return &npp_; }
  NPError newResult() const { return newResult_; }  // what NPP_New returned
  bool alive() const { return alive_; }
  const ObjectRef& window() const { return window_; }
  const ObjectRef& location() const { return location_; }  // window.location, initially
  const ObjectRef& element() const { return element_; }    // NPNVPluginElementNPObject
  // NPP_GetValue(NPPVpluginScriptableNPObject): the reference the browser receives.
  ObjectRef scriptableObject(NPError* error = nullptr);
  NPError getValue(NPPVariable variable, void* value);  // raw NPP_GetValue

 private:
  friend class Browser;
  Instance() = default;
  NPP_t npp_{};
  NPError newResult_ = NPERR_GENERIC_ERROR;
  bool alive_ = false;
  ObjectRef window_;
  ObjectRef location_;
  ObjectRef element_;
  Browser* browser_ = nullptr;
};

struct PluginInfo {
  NPError nameResult = NPERR_GENERIC_ERROR;
  NPError descriptionResult = NPERR_GENERIC_ERROR;
  std::string name;
  std::string description;
  std::string mimeDescription;
};

class Browser {
 public:
  explicit Browser(Options options = Options());
  ~Browser();  // destroys live instances, drops their posted calls, reports leaks
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // ---- the library
  const EntryPoints& entryPoints() const { return entry_; }
  const PluginInfo& info() const { return info_; }
  NPError initializeResult() const { return initializeResult_; }
  const NPPluginFuncs& pluginFuncs() const { return pluginFuncs_; }
  // The table the plug-in holds; lives for the whole process.
  NPNetscapeFuncs* browserFuncs();
  // Change before starting plug-in threads: the plug-in reads it from any thread.
  void setBrowserVersion(uint16_t version);
  // NP_Initialize again with the browser's table and a fresh plug-in table of the given size.
  NPError initializeAgain(uint16_t pluginFuncsSize, NPPluginFuncs* filled = nullptr);

  // ---- instances (owned by the browser, alive until destroyInstance or teardown)
  Instance& createInstance(const InstanceOptions& options = InstanceOptions());
  NPError destroyInstance(Instance& instance);

  // ---- page objects
  ObjectRef newObject();
  ObjectRef newArray(const std::vector<Value>& elements = {});
  ObjectRef newFunction(PageCallable body = PageCallable());
  ObjectRef newRawFunction(RawPageCallable body);
  const std::vector<std::vector<Value>>& callsOf(const ObjectRef& function) const;
  std::vector<Value> arrayElements(const ObjectRef& array) const;
  bool isPageObject(NPObject* object) const;

  // ---- the page calling objects (plug-in objects through their class, as script would)
  CallResult invoke(const ObjectRef& object, const std::string& method,
                    const std::vector<Value>& args = {});
  CallResult invokeDefault(const ObjectRef& object, const std::vector<Value>& args = {});
  CallResult getProperty(const ObjectRef& object, const std::string& name);
  CallResult setProperty(const ObjectRef& object, const std::string& name, const Value& value);
  bool hasMethod(const ObjectRef& object, const std::string& name);
  bool hasProperty(const ObjectRef& object, const std::string& name);
  // Texts given to NPN_SetException outside any call from the page (e.g. in posted calls).
  const std::vector<std::string>& strayExceptions() const { return strayExceptions_; }

  // ---- the main loop
  // Runs the posted calls queued now (not those they post); returns how many ran.
  size_t pump();
  // Pumps until done() is true or the timeout passes, waiting on new posts in between.
  [[nodiscard]] bool pumpUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t pendingCalls() const;
  size_t droppedCalls() const;  // posted for a destroyed or unknown instance

  // ---- failure injection and counting
  // Fails `count` calls (-1: all) of the api after letting `skip` through.
  void failCalls(Api api, int count = -1, int skip = 0);
  void clearFailures();
  int callCount(Api api) const;  // calls the plug-in made

  // ---- objects, blocks, leaks
  bool isAlive(NPObject* object) const;
  uint32_t refCount(NPObject* object) const;  // fails the test if the object is not alive
  size_t liveObjects() const;
  size_t liveBlocks() const;
  // One line per object alive and per block not freed, right now.
  std::vector<std::string> leakReport() const;
  int violations() const;  // protocol errors seen (each also failed the test)

  struct Impl;

 private:
  friend class Instance;
  void load(const Options& options);
  void teardownInstances();

  Options options_;
  EntryPoints entry_;
  PluginInfo info_;
  NPError initializeResult_ = NPERR_GENERIC_ERROR;
  NPPluginFuncs pluginFuncs_{};
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::string> strayExceptions_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbrowser
