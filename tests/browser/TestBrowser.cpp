/*
 * Runs a browser plug-in (NPAPI) inside a test process, playing both the browser and the page. The
 * plug-in gets a function table whose entries check the caller's thread, objects, identifiers and
 * memory blocks, and misuse fails the running gtest test. State shared by the whole process sits
 * apart from the objects of the one current Browser, which scans and initializes the library
 * before it creates instances. Page calls turn Values into NPVariants, enter the target's class
 * and turn the result back. Calls posted from plug-in threads wait in a locked queue until the
 * test pumps them on the main thread.
 */
#include "TestBrowser.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testbrowser {

// ---------------------------------------------------------------------------------------------
// Process-wide state. The plug-in keeps the browser table's address for the life of the process
// (and its static values release themselves through it at exit), so the table, identifiers and
// the cross-thread parts outlive any one Browser.
namespace {

// What an NPIdentifier points at; the plug-in sees only the address. isString tells which member
// counts: a string identifier has number 0, an integer one an empty name.
struct Identifier {
  bool isString;
  std::string name;
  int32_t number;
};

// One call queued by NPN_PluginThreadAsyncCall. The NPP stays with it so that the call can be
// discarded if its instance is destroyed before the call runs.
struct Posted {
  NPP npp;
  NPN_AsyncCallFunc func;
  void* userData;
};

// The first skip calls pass, then count calls fail. With skip 2 and count 1, calls one and two
// succeed, the third fails and later ones succeed again. The defaults fail nothing.
struct FailureRule {
  int skip = 0;
  int count = 0;  // -1: every call
};

// Length of the rules and counts arrays, which are indexed by the enumerator's value. An Api
// enumerator with a value of 7 or more needs a larger number here.
constexpr int kApiCount = 7;

// Three locks divide this state: idMu for identifiers, mu for what plug-in threads reach, libMu
// for libraries. NP_Initialize runs with libMu held and may call back into the table, so no table
// function may take libMu.
struct Shared {
  Shared();

  NPNetscapeFuncs table{};

  // Identifiers: interned for the whole process, as browsers do.
  std::mutex idMu;
  // Entries are not erased, so an Identifier's address, which is the plug-in's handle, stays valid
  // for the life of the process.
  std::map<std::string, std::unique_ptr<Identifier>> strings;
  std::map<int32_t, std::unique_ptr<Identifier>> ints;
  // The addresses of the Identifiers in both maps. A handle is looked up here before it is
  // dereferenced, so an invented one can be refused.
  std::set<const void*> identifiers;

  // The thread owning the current Browser.
  std::atomic<pthread_t> mainThread{};
  // The Impl of the Browser now alive, null between two Browsers. It is written with mu held, but
  // atomic so that the thread and lifetime checks can read it without the lock.
  std::atomic<Browser::Impl*> current{nullptr};

  // Guarded by mu: everything the plug-in may reach from its own threads.
  std::mutex mu;
  // Notified after each push to queue; pumpUntil sleeps on it.
  std::condition_variable posted;
  std::deque<Posted> queue;
  // Instances whose posted calls are accepted. An NPP enters just before NPP_New, and leaves just
  // before NPP_Destroy or after a failed NPP_New.
  std::set<NPP> liveInstances;
  // Calls discarded instead of run since the current Browser loaded: refused when posted, swept
  // out at destruction, skipped by pump or left over at the end. Posts made with no Browser alive
  // are not counted.
  size_t dropped = 0;
  // Outstanding allocations with the size that was asked for, so a request for 0 bytes is listed
  // as 0 although it has a real byte behind it.
  std::map<void*, size_t> blocks;
  std::set<void*> reportedBlocks;  // leaked blocks already reported; freeing them later is fine
  FailureRule rules[kApiCount];
  int counts[kApiCount] = {};
  // Taken from the options at each load. When false, calls of destroyed instances stay in the
  // queue and do run.
  bool dropForDead = true;

  // Loaded libraries by path (never closed).
  std::mutex libMu;
  std::map<std::string, EntryPoints> libraries;
  // NP_Initialize is called once per library, as a browser loads a plug-in once.
  std::map<const void*, std::pair<NPError, NPPluginFuncs>> initialized;
};

// Built on first use. C++ serializes the initialization of a local static, so the first call may
// come from any thread.
Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: see above
  return *s;
}

int apiIndex(Api api) { return static_cast<int>(api); }

// The main thread is the one that loaded the latest Browser, which need not be the first thread of
// the process.
bool onMainThread() { return pthread_equal(pthread_self(), shared().mainThread.load()) != 0; }

void reportViolation(const std::string& what);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Browser::Impl: objects and page state, used on the main thread only.

struct PageObject : NPObject {
  // Window offers the Array constructor, Array has elements, length and push, and Function can be
  // called. Plain, Location and Element behave alike and differ only in how leak reports name
  // them.
  enum class Kind { Plain, Window, Location, Element, Array, Function };
  Kind kind = Kind::Plain;
  // Named properties. An integer identifier set on anything but an array lands here too, under its
  // decimal text: 7 becomes "7".
  std::map<std::string, Value> props;
  std::vector<Value> elements;
  PageCallable body;
  RawPageCallable rawBody;  // instead of body: no conversion, no record
  // The converted arguments of each call, oldest first. They hold references to object arguments,
  // so a recorded call keeps those objects alive until the Browser is torn down or the function
  // goes away.
  std::vector<std::vector<Value>> calls;
};

// The object table of one page. An address is looked up in objects before a count is changed or a
// variant's object is used, so a stale pointer is reported and not dereferenced. There is no lock,
// which is why these methods are limited to one thread.
struct Browser::Impl {
  struct ObjectInfo {
    NPP npp;
    // Creation order within this Browser, starting at 1: "#3" in a leak report is the third object
    // made.
    uint64_t serial;
  };

  Browser* owner = nullptr;
  // Sends Int values out as Doubles. PageSideCall turns it off while the test calls one of the
  // page's own objects.
  bool numbersAsDouble = false;
  // Lets string arguments point into the test's own strings instead of getting a block each. Only
  // ArgVariants acts on it.
  bool shareStrings = false;
  std::map<NPObject*, ObjectInfo> objects;
  uint64_t serial = 0;
  // Where exception texts go, innermost call last. The pointers lead into the CallResults of page
  // calls that are still running.
  std::vector<std::vector<std::string>*> frames;
  // Atomic because a plug-in thread can add to it, for example with a bad NPN_MemFree.
  std::atomic<int> violations{0};

  // Compares the address only, so a stale pointer may be passed. If a newer object has been given
  // the same address, the answer is true.
  bool alive(NPObject* o) const { return o != nullptr && objects.count(o) != 0; }
  NPObject* create(NPP npp, NPClass* cls);
  void retain(NPObject* o);
  void release(NPObject* o);
  PageObject* newPage(PageObject::Kind kind);

  void toVariant(const Value& v, NPVariant* out);
  Value fromVariant(const NPVariant& v);
  void releaseVariant(NPVariant* v);
  void writeResult(const Value& v, NPVariant* result) { toVariant(v, result); }
  void recordException(const char* message);
};

namespace {

Browser::Impl* currentImpl() { return shared().current.load(); }

// The failure is not fatal and nothing is thrown, so execution goes on and each caller has to
// return its own failure value.
void reportViolation(const std::string& what) {
  if (Browser::Impl* impl = currentImpl()) ++impl->violations;
  ADD_FAILURE() << "test browser: " << what;
}

// The current browser for a call that must come from the main thread; null (after failing the
// test) when it doesn't or when no Browser exists. The texts finish "<what> ...".
Browser::Impl* checkedImpl(const char* what, const char* noBrowser, const char* offMain) {
  Browser::Impl* impl = currentImpl();
  if (impl == nullptr) {
    // Plug-in statics can get here at process exit, after the tests have reported, so the text
    // also goes to standard error.
    fprintf(stderr, "test browser: %s %s\n", what, noBrowser);
    ADD_FAILURE() << "test browser: " << what << " " << noBrowser;
    return nullptr;
  }
  // Comes after the null check because mainThread has no meaning before a Browser has loaded.
  if (!onMainThread()) {
    reportViolation(std::string(what) + " " + offMain);
    return nullptr;
  }
  return impl;
}

// The browser for a plug-in call.
Browser::Impl* mainImpl(const char* api) {
  return checkedImpl(api, "called with no Browser alive", "called off the main thread");
}

// Counts the call and tells whether failure injection fails it.
bool injectFailure(Api api) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  const int i = apiIndex(api);
  // Counted before the rule is applied, so callCount includes calls that are made to fail.
  ++s.counts[i];
  FailureRule& rule = s.rules[i];
  if (rule.skip > 0) {
    --rule.skip;
    return false;
  }
  if (rule.count == 0) return false;
  // A negative count is left alone, so those failures last until clearFailures, another failCalls
  // or the next Browser.
  if (rule.count > 0) --rule.count;
  return true;
}

// Allocates memory the plug-in will own and records it for the leak check. Failure injection is
// not consulted here, so a MemAlloc rule hits only the plug-in's own requests and not the
// browser's strings. Zero bytes become one because malloc(0) may return null, which would look
// like exhausted memory.
void* allocBlock(uint32_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.blocks[p] = size;
  return p;
}

// Frees a block only after finding its record, so a foreign pointer or a second free fails the
// test and leaves the heap alone. Null is accepted and does nothing.
void freeBlock(void* p, const char* who) {
  if (p == nullptr) return;
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.blocks.find(p);
    if (it != s.blocks.end()) {
      // The record goes before the memory does. In the other order, another thread could be given
      // the same address by malloc, and its new record would be the one erased.
      s.blocks.erase(it);
    } else if (s.reportedBlocks.erase(p) == 0) {
      // Neither a current block nor one already reported as leaked. Clearing p carries that result
      // out of the locked scope, where it is reported.
      p = nullptr;
    }
  }
  if (p == nullptr) {
    reportViolation(std::string(who) + " of a block not from NPN_MemAlloc, or freed twice");
    return;
  }
  free(p);
}

// Turns a handle back into its Identifier, or null for one that was not given out. The result can
// be used after the lock is gone because identifiers are neither changed nor removed.
const Identifier* identifierOf(NPIdentifier id) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.idMu);
  if (s.identifiers.count(id) == 0) return nullptr;
  return static_cast<const Identifier*>(id);
}

// The same text gives the same address in every Browser of the process, so a plug-in may keep
// identifiers in statics and compare them as pointers. Indexing the map makes an empty slot for a
// new name, which is filled before the lock is released.
NPIdentifier stringIdentifier(const std::string& name) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.idMu);
  std::unique_ptr<Identifier>& slot = s.strings[name];
  if (!slot) {
    slot.reset(new Identifier{true, name, 0});
    s.identifiers.insert(slot.get());
  }
  return slot.get();
}

// Integers have a map of their own, so the number 5 and the string "5" are different identifiers.
NPIdentifier intIdentifier(int32_t n) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.idMu);
  std::unique_ptr<Identifier>& slot = s.ints[n];
  if (!slot) {
    slot.reset(new Identifier{false, std::string(), n});
    s.identifiers.insert(slot.get());
  }
  return slot.get();
}

const char* kindName(PageObject::Kind kind) {
  switch (kind) {
    case PageObject::Kind::Plain: return "object";
    case PageObject::Kind::Window: return "window";
    case PageObject::Kind::Location: return "location";
    case PageObject::Kind::Element: return "embed element";
    case PageObject::Kind::Array: return "array";
    case PageObject::Kind::Function: return "function";
  }
  return "?";
}

// Declared early because asPage needs the address of the class, while the class itself needs
// functions defined further down.
NPClass* pageClass();

// Gives null for a plug-in's object as well as for a null pointer. It reads _class, so the object
// must still be alive.
PageObject* asPage(NPObject* o) {
  return o != nullptr && o->_class == pageClass() ? static_cast<PageObject*>(o) : nullptr;
}

}  // namespace

// The memory comes from the class's allocate, or from malloc when the class has none. The new
// object has a count of 1, which belongs to the caller, and enters the table only after allocation
// has succeeded.
NPObject* Browser::Impl::create(NPP npp, NPClass* cls) {
  NPObject* o = cls->allocate != nullptr ? cls->allocate(npp, cls)
                                         : static_cast<NPObject*>(malloc(sizeof(NPObject)));
  if (o == nullptr) return nullptr;
  // Set after allocate has returned, so a class's allocate may leave these header fields unset.
  o->_class = cls;
  o->referenceCount = 1;
  objects[o] = ObjectInfo{npp, ++serial};
  return o;
}

void Browser::Impl::retain(NPObject* o) {
  if (!alive(o)) {
    reportViolation("retain of an object that is not alive");
    return;
  }
  ++o->referenceCount;
}

void Browser::Impl::release(NPObject* o) {
  if (!alive(o)) {
    reportViolation("release of an object that is not alive (released too often?)");
    return;
  }
  // The count is unsigned: taking 1 from 0 would wrap to a huge number and keep the object for
  // good.
  if (o->referenceCount == 0) {
    reportViolation("release of an object whose count is already 0");
    return;
  }
  if (--o->referenceCount > 0) return;
  // Leaves the table before deallocate runs. That function may release other objects and so
  // re-enter this method, and another release of the same object is then reported instead of
  // freeing it twice.
  objects.erase(o);
  if (o->_class->deallocate != nullptr) {
    o->_class->deallocate(o);
  } else {
    free(o);
  }
}

// Page objects belong to no instance, hence the null NPP. The caller receives the creation
// reference, which ObjectRef::adopt can take over without another retain.
PageObject* Browser::Impl::newPage(PageObject::Kind kind) {
  PageObject* o = static_cast<PageObject*>(create(nullptr, pageClass()));
  o->kind = kind;
  return o;
}

// The receiver owns what it gets: a string is a fresh block and an object carries an added
// reference. Both must come back through releaseVariant or NPN_ReleaseVariantValue, or they show
// up in the leak report.
void Browser::Impl::toVariant(const Value& v, NPVariant* out) {
  // Clears the pointer member first, so a void or null variant doesn't carry a leftover address.
  out->value.objectValue = nullptr;
  switch (v.type()) {
    case Value::Type::Undefined:
      out->type = NPVariantType_Void;
      return;
    case Value::Type::Null:
      out->type = NPVariantType_Null;
      return;
    case Value::Type::Bool:
      out->type = NPVariantType_Bool;
      out->value.boolValue = v.asBool();
      return;
    case Value::Type::Int:
      // With the option on, Int 7 arrives as Double 7.0, so the plug-in has to accept a Double
      // where it expects a whole number.
      if (numbersAsDouble) {
        out->type = NPVariantType_Double;
        out->value.doubleValue = v.asInt();
      } else {
        out->type = NPVariantType_Int32;
        out->value.intValue = v.asInt();
      }
      return;
    case Value::Type::Double:
      out->type = NPVariantType_Double;
      out->value.doubleValue = v.asNumber();
      return;
    case Value::Type::String: {
      // Exactly the bytes, with no terminating NUL, as WebKit gives strings: a plug-in that
      // reads one past the length shows up under ASan.
      const std::string& s = v.asString();
      char* chars = static_cast<char*>(allocBlock(static_cast<uint32_t>(s.size())));
      // An empty string still has a block of one byte and a length of 0. Its pointer is not null
      // and has to be released like the others.
      if (!s.empty()) memcpy(chars, s.data(), s.size());
      out->type = NPVariantType_String;
      out->value.stringValue.UTF8Characters = chars;
      out->value.stringValue.UTF8Length = static_cast<uint32_t>(s.size());
      return;
    }
    case Value::Type::Object:
      retain(v.asObject().get());
      out->type = NPVariantType_Object;
      out->value.objectValue = v.asObject().get();
      return;
  }
}

// Copies a variant without taking it over: string bytes are duplicated and an object gains a
// reference, so the caller still has to release the original. A malformed variant is reported and
// read as undefined.
Value Browser::Impl::fromVariant(const NPVariant& v) {
  int32_t rawType = 0;
  memcpy(&rawType, &v.type, sizeof(rawType));  // may be outside the enumeration
  switch (rawType) {
    case NPVariantType_Void:
      return Value();
    case NPVariantType_Null:
      return Value::null();
    case NPVariantType_Bool:
      return Value(v.value.boolValue);
    case NPVariantType_Int32:
      return Value(static_cast<int>(v.value.intValue));
    case NPVariantType_Double:
      return Value(v.value.doubleValue);
    case NPVariantType_String: {
      const NPString& s = v.value.stringValue;
      // Null characters with length 0 are a legal empty string and pass; only a null pointer with
      // a length is refused.
      if (s.UTF8Characters == nullptr && s.UTF8Length > 0) {
        reportViolation("string variant with no characters and a nonzero length");
        return Value();
      }
      // The length decides where the text ends, so embedded NULs are kept. Null is handled apart
      // because std::string can't be built from a null pointer.
      return Value(s.UTF8Characters == nullptr ? std::string()
                                               : std::string(s.UTF8Characters, s.UTF8Length));
    }
    case NPVariantType_Object:
      if (!alive(v.value.objectValue)) {
        reportViolation("object variant holding an object that is not alive");
        return Value();
      }
      return Value(ObjectRef::retain(v.value.objectValue));
  }
  reportViolation("variant of unknown type " + std::to_string(rawType));
  return Value();
}

// Gives back what the variant owns and leaves it void, so a second release of the same variant
// does nothing. Its string must be a recorded block; other pointers are reported by freeBlock.
void Browser::Impl::releaseVariant(NPVariant* v) {
  if (v->type == NPVariantType_String) {
    freeBlock(const_cast<char*>(v->value.stringValue.UTF8Characters),
              "NPN_ReleaseVariantValue");
  } else if (v->type == NPVariantType_Object) {
    release(v->value.objectValue);
  }
  v->type = NPVariantType_Void;
  v->value.objectValue = nullptr;
}

// An exception belongs to the innermost page call that is running. With none running, such as when
// the test creates an instance and NPP_New sets one, it goes to the Browser's stray list.
void Browser::Impl::recordException(const char* message) {
  const std::string text = message == nullptr ? "(null)" : message;
  if (!frames.empty()) {
    frames.back()->push_back(text);
  } else {
    owner->strayExceptions_.push_back(text);
  }
}

// ---------------------------------------------------------------------------------------------
// The page's own objects.
namespace {

Browser::Impl* pageImpl() { return currentImpl(); }

Value* findProp(PageObject* o, const std::string& name) {
  auto it = o->props.find(name);
  return it == o->props.end() ? nullptr : &it->second;
}

// Null when the property is missing, is no object, belongs to the plug-in or is a page object of
// another kind. Only page functions therefore count as methods of a page object.
PageObject* functionProp(PageObject* o, const std::string& name) {
  Value* v = findProp(o, name);
  if (v == nullptr || !v->isObject()) return nullptr;
  PageObject* f = asPage(v->asObject().get());
  return f != nullptr && f->kind == PageObject::Kind::Function ? f : nullptr;
}

// The Values have their own copies and references, so they outlast the variants the caller passed.
std::vector<Value> argsOf(Browser::Impl* impl, const NPVariant* args, uint32_t count) {
  std::vector<Value> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(impl->fromVariant(args[i]));
  return out;
}

// A raw body gets the NPVariants as they came and its result is undefined. Otherwise the arguments
// are converted, recorded and given to the body; a function without a body just records them and
// yields undefined.
bool callFunction(Browser::Impl* impl, PageObject* f, const NPVariant* args, uint32_t count,
                  NPVariant* result) {
  // Keep the function alive while its body runs: the body may drop the page's reference.
  ObjectRef keep = ObjectRef::retain(f);
  Value r;
  if (f->rawBody) {
    f->rawBody(args, count);
  } else {
    std::vector<Value> values = argsOf(impl, args, count);
    // Recorded before the body runs, so the body can already find its own call, and a nested call
    // of the same function is listed after the outer one.
    f->calls.push_back(values);
    if (f->body) r = f->body(values);
  }
  if (result != nullptr) impl->writeResult(r, result);
  return true;
}

// An array's length and the result of push follow the same number rule as other values: 3 elements
// read as Int 3, or as Double 3.0 with numbersAsDouble.
Value numberValue(Browser::Impl* impl, int n) {
  return impl->numbersAsDouble ? Value(static_cast<double>(n)) : Value(n);
}

// PageObject has C++ members, so it is made with new and must be deleted as a PageObject. NPObject
// is a plain C struct with no virtual destructor to find the derived part.
NPObject* pageAllocate(NPP, NPClass*) { return new PageObject(); }

void pageDeallocate(NPObject* o) { delete static_cast<PageObject*>(o); }

void pageInvalidate(NPObject*) {}

// Must agree with pageInvoke: each name accepted here is one that pageInvoke can run, so a new
// built-in method goes into both.
bool pageHasMethod(NPObject* obj, NPIdentifier id) {
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (o == nullptr || ident == nullptr || !ident->isString) return false;
  if (o->kind == PageObject::Kind::Window && ident->name == "Array") return true;
  if (o->kind == PageObject::Kind::Array && ident->name == "push") return true;
  // As every script function, from Function.prototype.
  if (o->kind == PageObject::Kind::Function && ident->name == "call") return true;
  return functionProp(o, ident->name) != nullptr;
}

// Built-in methods are tried before function properties. False means that there is nothing to
// call, and the result is then left unwritten.
bool pageInvoke(NPObject* obj, NPIdentifier id, const NPVariant* args, uint32_t count,
                NPVariant* result) {
  Browser::Impl* impl = pageImpl();
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (impl == nullptr || o == nullptr || ident == nullptr || !ident->isString) return false;
  if (o->kind == PageObject::Kind::Window && ident->name == "Array") {
    PageObject* array = impl->newPage(PageObject::Kind::Array);
    // The conversion retains object arguments, so the array's elements stay valid after the caller
    // has released its own.
    array->elements = argsOf(impl, args, count);
    result->type = NPVariantType_Object;
    result->value.objectValue = array;  // the creation reference goes to the caller
    return true;
  }
  if (o->kind == PageObject::Kind::Array && ident->name == "push") {
    for (Value& v : argsOf(impl, args, count)) o->elements.push_back(std::move(v));
    // As in script, push returns the new length: two values pushed onto three elements give 5.
    impl->writeResult(numberValue(impl, static_cast<int>(o->elements.size())), result);
    return true;
  }
  // A page property named "call" that is itself a function takes precedence over the built-in one.
  if (o->kind == PageObject::Kind::Function && ident->name == "call" &&
      functionProp(o, "call") == nullptr) {
    // f.call(thisValue, ...args): the function itself, without the first argument.
    return callFunction(impl, o, count == 0 ? args : args + 1, count == 0 ? 0 : count - 1, result);
  }
  PageObject* f = functionProp(o, ident->name);
  if (f == nullptr) return false;
  return callFunction(impl, f, args, count, result);
}

bool pageInvokeDefault(NPObject* obj, const NPVariant* args, uint32_t count, NPVariant* result) {
  Browser::Impl* impl = pageImpl();
  PageObject* o = asPage(obj);
  if (impl == nullptr || o == nullptr || o->kind != PageObject::Kind::Function) return false;
  return callFunction(impl, o, args, count, result);
}

// An array answers integer identifiers from its elements: with 3 elements, 0 to 2 exist and 3
// doesn't.
bool pageHasProperty(NPObject* obj, NPIdentifier id) {
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (o == nullptr || ident == nullptr) return false;
  if (!ident->isString) {
    return o->kind == PageObject::Kind::Array && ident->number >= 0 &&
           static_cast<size_t>(ident->number) < o->elements.size();
  }
  if (o->kind == PageObject::Kind::Array && ident->name == "length") return true;
  if (o->kind == PageObject::Kind::Window && ident->name == "Array") return true;
  return findProp(o, ident->name) != nullptr;
}

// Also returns true when the property is missing, so false only means that there was no usable
// object, identifier or Browser. What lands in result is the caller's to release.
bool pageGetProperty(NPObject* obj, NPIdentifier id, NPVariant* result) {
  Browser::Impl* impl = pageImpl();
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (impl == nullptr || o == nullptr || ident == nullptr) return false;
  // A missing property reads as undefined, as in script.
  Value v;
  if (!ident->isString) {
    if (o->kind == PageObject::Kind::Array) {
      if (ident->number >= 0 && static_cast<size_t>(ident->number) < o->elements.size())
        v = o->elements[static_cast<size_t>(ident->number)];
    } else if (Value* p = findProp(o, std::to_string(ident->number))) {
      v = *p;
    }
  } else if (o->kind == PageObject::Kind::Array && ident->name == "length") {
    v = numberValue(impl, static_cast<int>(o->elements.size()));
  } else if (Value* p = findProp(o, ident->name)) {
    v = *p;
  }
  impl->writeResult(v, result);
  return true;
}

bool pageSetProperty(NPObject* obj, NPIdentifier id, const NPVariant* value) {
  Browser::Impl* impl = pageImpl();
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (impl == nullptr || o == nullptr || ident == nullptr) return false;
  Value v = impl->fromVariant(*value);
  if (!ident->isString && o->kind == PageObject::Kind::Array) {
    // Refused before the cast, which would turn a negative index into an enormous one.
    if (ident->number < 0) return false;
    const size_t i = static_cast<size_t>(ident->number);
    // Writing past the end fills the gap with undefined: setting index 4 of a 2-element array
    // makes it 5 long, with 2 and 3 undefined.
    if (i >= o->elements.size()) o->elements.resize(i + 1);
    o->elements[i] = std::move(v);
    return true;
  }
  const std::string name = ident->isString ? ident->name : std::to_string(ident->number);
  // Replacing a value destroys the old one, which releases the object it held, if it held one.
  o->props[name] = std::move(v);
  return true;
}

// Removing a property that isn't there also succeeds. Integer identifiers are looked up by their
// decimal text, the way pageSetProperty stores them.
bool pageRemoveProperty(NPObject* obj, NPIdentifier id) {
  PageObject* o = asPage(obj);
  const Identifier* ident = identifierOf(id);
  if (o == nullptr || ident == nullptr) return false;
  o->props.erase(ident->isString ? ident->name : std::to_string(ident->number));
  return true;
}

// The single class of the page's objects. asPage recognises them by this address, so there must be
// just one such table. The two null entries at the end are enumerate and construct, which page
// objects lack.
NPClass* pageClass() {
  static NPClass cls = {NP_CLASS_STRUCT_VERSION, pageAllocate, pageDeallocate, pageInvalidate,
                        pageHasMethod, pageInvoke, pageInvokeDefault, pageHasProperty,
                        pageGetProperty, pageSetProperty, pageRemoveProperty, nullptr, nullptr};
  return &cls;
}

// ---------------------------------------------------------------------------------------------
// The browser table the plug-in calls.

Instance* liveInstance(NPP npp) {
  if (npp == nullptr) return nullptr;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  // Looked up before npp is dereferenced, since the plug-in may pass one whose instance is already
  // gone.
  if (s.liveInstances.count(npp) == 0) return nullptr;
  // ndata is the browser's field of the NPP, pdata the plug-in's. createInstance fills it before
  // NPP_New, so the lookup also works from inside that call.
  return static_cast<Instance*>(npp->ndata);
}

bool validObject(Browser::Impl* impl, NPObject* o, const char* api) {
  if (impl->alive(o)) return true;
  reportViolation(std::string(api) + " on an object that is not alive");
  return false;
}

bool validIdentifier(NPIdentifier id, const char* api) {
  if (identifierOf(id) != nullptr) return true;
  reportViolation(std::string(api) + " with an identifier the browser never gave");
  return false;
}

// Like the other table functions without behaviour, it calls mainImpl only for its checks: a call
// from the wrong thread still fails the test, and the plug-in then gets an error or an empty
// result.
NPError bGetURL(NPP, const char*, const char*) {
  mainImpl("NPN_GetURL");
  return NPERR_GENERIC_ERROR;
}
NPError bPostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
  mainImpl("NPN_PostURL");
  return NPERR_GENERIC_ERROR;
}
NPError bRequestRead(NPStream*, NPByteRange*) {
  mainImpl("NPN_RequestRead");
  return NPERR_GENERIC_ERROR;
}
NPError bNewStream(NPP, NPMIMEType, const char*, NPStream**) {
  mainImpl("NPN_NewStream");
  return NPERR_GENERIC_ERROR;
}
int32_t bWrite(NPP, NPStream*, int32_t, void*) {
  mainImpl("NPN_Write");
  return 0;  // no streams: nothing written
}
NPError bDestroyStream(NPP, NPStream*, NPReason) {
  mainImpl("NPN_DestroyStream");
  return NPERR_GENERIC_ERROR;
}
void bStatus(NPP, const char*) { mainImpl("NPN_Status"); }
const char* bUserAgent(NPP) {
  mainImpl("NPN_UserAgent");
  return "Mozilla/5.0 (X11; Linux x86_64) TarselTestBrowser/1.0";
}

// Any thread.
void* bMemAlloc(uint32_t size) {
  // injectFailure has released mu by the time allocBlock takes it. The mutex is not recursive, so
  // the two must not be nested.
  if (injectFailure(Api::MemAlloc)) return nullptr;
  return allocBlock(size);
}

// Any thread.
void bMemFree(void* p) { freeBlock(p, "NPN_MemFree"); }
uint32_t bMemFlush(uint32_t) {
  mainImpl("NPN_MemFlush");
  return 0;
}
void bReloadPlugins(NPBool) { mainImpl("NPN_ReloadPlugins"); }
void* bGetJavaEnv() {
  mainImpl("NPN_GetJavaEnv");
  return nullptr;
}
void* bGetJavaPeer(NPP) {
  mainImpl("NPN_GetJavaPeer");
  return nullptr;
}
NPError bGetURLNotify(NPP, const char*, const char*, void*) {
  mainImpl("NPN_GetURLNotify");
  return NPERR_GENERIC_ERROR;
}
NPError bPostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
  mainImpl("NPN_PostURLNotify");
  return NPERR_GENERIC_ERROR;
}

// Flags are answered from fixed values; the window and the element come from the calling instance.
// Calls refused by the thread check are not counted, since injection comes after it.
NPError bGetValue(NPP npp, NPNVariable variable, void* value) {
  if (mainImpl("NPN_GetValue") == nullptr) return NPERR_GENERIC_ERROR;
  if (injectFailure(Api::GetValue)) return NPERR_GENERIC_ERROR;
  if (value == nullptr) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVjavascriptEnabledBool:
    case NPNVSupportsWindowless:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPNVisOfflineBool:
    case NPNVprivateModeBool:
    case NPNVSupportsXEmbedBool:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
    case NPNVPluginElementNPObject: {
      // Also fails from inside NPP_Destroy, because destroyInstance takes the NPP off the live
      // list before it calls the plug-in.
      Instance* instance = liveInstance(npp);
      if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
      // The copy made below adds a reference, and its release() then lets go of the pointer
      // without lowering the count.
      const ObjectRef& o =
          variable == NPNVWindowNPObject ? instance->window() : instance->element();
      *static_cast<NPObject**>(value) = ObjectRef(o).release();  // the caller's reference
      return NPERR_NO_ERROR;
    }
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// Accepts every variable and stores nothing.
NPError bSetValue(NPP, NPPVariable, void*) {
  if (mainImpl("NPN_SetValue") == nullptr) return NPERR_GENERIC_ERROR;
  return NPERR_NO_ERROR;
}

void bInvalidateRect(NPP, NPRect*) { mainImpl("NPN_InvalidateRect"); }
void bInvalidateRegion(NPP, NPRegion) { mainImpl("NPN_InvalidateRegion"); }
void bForceRedraw(NPP) { mainImpl("NPN_ForceRedraw"); }

NPIdentifier bGetStringIdentifier(const NPUTF8* name) {
  if (mainImpl("NPN_GetStringIdentifier") == nullptr) return nullptr;
  if (name == nullptr) {
    reportViolation("NPN_GetStringIdentifier(null)");
    return nullptr;
  }
  return stringIdentifier(name);
}

// A null name gives a null identifier here without failing the test, while the single lookup
// reports it.
void bGetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  if (mainImpl("NPN_GetStringIdentifiers") == nullptr) return;
  for (int32_t i = 0; i < count; ++i)
    ids[i] = names[i] == nullptr ? nullptr : stringIdentifier(names[i]);
}

NPIdentifier bGetIntIdentifier(int32_t n) {
  if (mainImpl("NPN_GetIntIdentifier") == nullptr) return nullptr;
  return intIdentifier(n);
}

bool bIdentifierIsString(NPIdentifier id) {
  if (mainImpl("NPN_IdentifierIsString") == nullptr) return false;
  if (!validIdentifier(id, "NPN_IdentifierIsString")) return false;
  return identifierOf(id)->isString;
}

// The text is a copy with its NUL in a recorded block, so the plug-in has to free it with
// NPN_MemFree or it is reported as leaked. An integer identifier has no text and gives null.
NPUTF8* bUTF8FromIdentifier(NPIdentifier id) {
  if (mainImpl("NPN_UTF8FromIdentifier") == nullptr) return nullptr;
  if (!validIdentifier(id, "NPN_UTF8FromIdentifier")) return nullptr;
  const Identifier* ident = identifierOf(id);
  if (!ident->isString) return nullptr;
  char* out = static_cast<char*>(allocBlock(static_cast<uint32_t>(ident->name.size() + 1)));
  memcpy(out, ident->name.c_str(), ident->name.size() + 1);
  return out;
}

// -1 stands for failure and for a string identifier, and is also a valid integer identifier.
// NPN_IdentifierIsString tells the last two apart.
int32_t bIntFromIdentifier(NPIdentifier id) {
  if (mainImpl("NPN_IntFromIdentifier") == nullptr) return -1;
  if (!validIdentifier(id, "NPN_IntFromIdentifier")) return -1;
  const Identifier* ident = identifierOf(id);
  return ident->isString ? -1 : ident->number;
}

// An injected failure returns null without a violation, since the test asked for it; a missing
// class is the plug-in's mistake and is reported.
NPObject* bCreateObject(NPP npp, NPClass* cls) {
  Browser::Impl* impl = mainImpl("NPN_CreateObject");
  if (impl == nullptr) return nullptr;
  if (injectFailure(Api::CreateObject)) return nullptr;
  if (cls == nullptr) {
    reportViolation("NPN_CreateObject with no class");
    return nullptr;
  }
  return impl->create(npp, cls);
}

// Returns its argument even when the retain was refused, so the result doesn't tell the plug-in
// whether the object was alive.
NPObject* bRetainObject(NPObject* o) {
  Browser::Impl* impl = mainImpl("NPN_RetainObject");
  if (impl != nullptr) impl->retain(o);
  return o;
}

void bReleaseObject(NPObject* o) {
  Browser::Impl* impl = mainImpl("NPN_ReleaseObject");
  if (impl != nullptr) impl->release(o);
}

bool bInvoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count,
             NPVariant* result) {
  Browser::Impl* impl = mainImpl("NPN_Invoke");
  if (impl == nullptr) return false;
  if (injectFailure(Api::Invoke)) return false;
  // Both are checked before the class is read, because a dead object's _class would be freed
  // memory.
  if (!validObject(impl, o, "NPN_Invoke") || !validIdentifier(id, "NPN_Invoke")) return false;
  if (result == nullptr) {
    reportViolation("NPN_Invoke with no result variant");
    return false;
  }
  // The object's class decides whose code runs: the page functions above for a page object, the
  // plug-in's own for one of its objects. A class without invoke gives false.
  return o->_class->invoke != nullptr && o->_class->invoke(o, id, args, count, result);
}

bool bInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  Browser::Impl* impl = mainImpl("NPN_InvokeDefault");
  if (impl == nullptr) return false;
  if (injectFailure(Api::InvokeDefault)) return false;
  if (!validObject(impl, o, "NPN_InvokeDefault")) return false;
  if (result == nullptr) {
    reportViolation("NPN_InvokeDefault with no result variant");
    return false;
  }
  return o->_class->invokeDefault != nullptr && o->_class->invokeDefault(o, args, count, result);
}

// There is no script engine, so no script runs and the result is left untouched.
bool bEvaluate(NPP, NPObject*, NPString*, NPVariant*) {
  mainImpl("NPN_Evaluate");
  return false;
}

bool bGetProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* result) {
  Browser::Impl* impl = mainImpl("NPN_GetProperty");
  if (impl == nullptr) return false;
  if (injectFailure(Api::GetProperty)) return false;
  if (!validObject(impl, o, "NPN_GetProperty") || !validIdentifier(id, "NPN_GetProperty"))
    return false;
  if (result == nullptr) {
    reportViolation("NPN_GetProperty with no result variant");
    return false;
  }
  return o->_class->getProperty != nullptr && o->_class->getProperty(o, id, result);
}

bool bSetProperty(NPP, NPObject* o, NPIdentifier id, const NPVariant* value) {
  Browser::Impl* impl = mainImpl("NPN_SetProperty");
  if (impl == nullptr) return false;
  if (injectFailure(Api::SetProperty)) return false;
  if (!validObject(impl, o, "NPN_SetProperty") || !validIdentifier(id, "NPN_SetProperty"))
    return false;
  return o->_class->setProperty != nullptr && o->_class->setProperty(o, id, value);
}

// This function and the two queries below it have no Api enumerator, so they are neither counted
// nor made to fail.
bool bRemoveProperty(NPP, NPObject* o, NPIdentifier id) {
  Browser::Impl* impl = mainImpl("NPN_RemoveProperty");
  if (impl == nullptr || !validObject(impl, o, "NPN_RemoveProperty")) return false;
  return o->_class->removeProperty != nullptr && o->_class->removeProperty(o, id);
}

bool bHasProperty(NPP, NPObject* o, NPIdentifier id) {
  Browser::Impl* impl = mainImpl("NPN_HasProperty");
  if (impl == nullptr || !validObject(impl, o, "NPN_HasProperty")) return false;
  return o->_class->hasProperty != nullptr && o->_class->hasProperty(o, id);
}

bool bHasMethod(NPP, NPObject* o, NPIdentifier id) {
  Browser::Impl* impl = mainImpl("NPN_HasMethod");
  if (impl == nullptr || !validObject(impl, o, "NPN_HasMethod")) return false;
  return o->_class->hasMethod != nullptr && o->_class->hasMethod(o, id);
}

void bReleaseVariantValue(NPVariant* v) {
  if (v == nullptr) return;
  // Plain values own nothing; the plug-in's static empty value is released this way at exit,
  // after the last Browser is gone.
  if (v->type != NPVariantType_String && v->type != NPVariantType_Object &&
      currentImpl() == nullptr) {
    v->type = NPVariantType_Void;
    return;
  }
  Browser::Impl* impl = mainImpl("NPN_ReleaseVariantValue");
  if (impl == nullptr) return;
  impl->releaseVariant(v);
}

// The object is ignored: the text goes to the page call now running, whichever object raised it.
void bSetException(NPObject*, const NPUTF8* message) {
  Browser::Impl* impl = mainImpl("NPN_SetException");
  if (impl != nullptr) impl->recordException(message);
}

void bPushPopups(NPP, NPBool) { mainImpl("NPN_PushPopupsEnabledState"); }
void bPopPopups(NPP) { mainImpl("NPN_PopPopupsEnabledState"); }

bool bEnumerate(NPP, NPObject*, NPIdentifier**, uint32_t*) {
  mainImpl("NPN_Enumerate");
  return false;
}

// Only queues the call; func runs later, when the test pumps on the main thread. The Browser check
// and the push happen under one lock, and the destructor clears current under the same lock, so a
// call can't slip into the queue of a Browser that has just gone.
void bPluginThreadAsyncCall(NPP npp, NPN_AsyncCallFunc func, void* userData) {
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.current.load() == nullptr) {
    fprintf(stderr, "test browser: NPN_PluginThreadAsyncCall with no Browser alive: dropped\n");
    return;
  }
  // With dropForDead off the NPP isn't looked up at all, and a call for an unknown instance is
  // queued like the rest.
  if (s.dropForDead && s.liveInstances.count(npp) == 0) {
    ++s.dropped;
    return;
  }
  s.queue.push_back(Posted{npp, func, userData});
  // After unlocking (the state lives for the whole process): a woken main thread then finds
  // the lock free instead of waking only to wait for it.
  lock.unlock();
  s.posted.notify_all();
}

bool bConstruct(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) {
  mainImpl("NPN_Construct");
  return false;
}

NPError bGetValueForURL(NPP, NPNURLVariable, const char*, char**, uint32_t*) {
  mainImpl("NPN_GetValueForURL");
  return NPERR_GENERIC_ERROR;
}
NPError bSetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) {
  mainImpl("NPN_SetValueForURL");
  return NPERR_GENERIC_ERROR;
}
NPError bGetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*,
                               char**, uint32_t*, char**, uint32_t*) {
  mainImpl("NPN_GetAuthenticationInfo");
  return NPERR_GENERIC_ERROR;
}
uint32_t bScheduleTimer(NPP, uint32_t, NPBool, NPN_TimerFunc) {
  mainImpl("NPN_ScheduleTimer");
  return 0;
}
void bUnscheduleTimer(NPP, uint32_t) { mainImpl("NPN_UnscheduleTimer"); }
NPError bPopUpContextMenu(NPP, NPMenu*) {
  mainImpl("NPN_PopUpContextMenu");
  return NPERR_GENERIC_ERROR;
}
NPBool bConvertPoint(NPP, double, double, NPCoordinateSpace, double*, double*,
                     NPCoordinateSpace) {
  mainImpl("NPN_ConvertPoint");
  return 0;
}
NPBool bHandleEvent(NPP, void*, NPBool) {
  mainImpl("NPN_HandleEvent");
  return 0;
}
NPBool bUnfocusInstance(NPP, NPFocusDirection) {
  mainImpl("NPN_UnfocusInstance");
  return 0;
}
void bURLRedirectResponse(NPP, void*, NPBool) { mainImpl("NPN_URLRedirectResponse"); }

}  // namespace

// Fills the one table whose address is passed to NP_Initialize. The table starts zeroed, so an
// entry without a line here is null to the plug-in. It is defined below the functions because it
// needs their addresses.
Shared::Shared() {
  NPNetscapeFuncs& t = table;
  // Tells the plug-in how far the table reaches, so that it doesn't read entries beyond its end.
  t.size = sizeof(NPNetscapeFuncs);
  // Only a starting value: each load sets the version from its options before NP_Initialize can
  // read it.
  t.version = 27;
  t.geturl = bGetURL;
  t.posturl = bPostURL;
  t.requestread = bRequestRead;
  t.newstream = bNewStream;
  t.write = bWrite;
  t.destroystream = bDestroyStream;
  t.status = bStatus;
  t.uagent = bUserAgent;
  t.memalloc = bMemAlloc;
  t.memfree = bMemFree;
  t.memflush = bMemFlush;
  t.reloadplugins = bReloadPlugins;
  t.getJavaEnv = bGetJavaEnv;
  t.getJavaPeer = bGetJavaPeer;
  t.geturlnotify = bGetURLNotify;
  t.posturlnotify = bPostURLNotify;
  t.getvalue = bGetValue;
  t.setvalue = bSetValue;
  t.invalidaterect = bInvalidateRect;
  t.invalidateregion = bInvalidateRegion;
  t.forceredraw = bForceRedraw;
  t.getstringidentifier = bGetStringIdentifier;
  t.getstringidentifiers = bGetStringIdentifiers;
  t.getintidentifier = bGetIntIdentifier;
  t.identifierisstring = bIdentifierIsString;
  t.utf8fromidentifier = bUTF8FromIdentifier;
  t.intfromidentifier = bIntFromIdentifier;
  t.createobject = bCreateObject;
  t.retainobject = bRetainObject;
  t.releaseobject = bReleaseObject;
  t.invoke = bInvoke;
  t.invokeDefault = bInvokeDefault;
  t.evaluate = bEvaluate;
  t.getproperty = bGetProperty;
  t.setproperty = bSetProperty;
  t.removeproperty = bRemoveProperty;
  t.hasproperty = bHasProperty;
  t.hasmethod = bHasMethod;
  t.releasevariantvalue = bReleaseVariantValue;
  t.setexception = bSetException;
  t.pushpopupsenabledstate = bPushPopups;
  t.poppopupsenabledstate = bPopPopups;
  t.enumerate = bEnumerate;
  t.pluginthreadasynccall = bPluginThreadAsyncCall;
  t.construct = bConstruct;
  t.getvalueforurl = bGetValueForURL;
  t.setvalueforurl = bSetValueForURL;
  t.getauthenticationinfo = bGetAuthenticationInfo;
  t.scheduletimer = bScheduleTimer;
  t.unscheduletimer = bUnscheduleTimer;
  t.popupcontextmenu = bPopUpContextMenu;
  t.convertpoint = bConvertPoint;
  t.handleevent = bHandleEvent;
  t.unfocusinstance = bUnfocusInstance;
  t.urlredirectresponse = bURLRedirectResponse;
}

// ---------------------------------------------------------------------------------------------
// ObjectRef and Value.

namespace {
// ObjectRefs change unlocked counts in the current Browser's table, so they need that Browser
// alive and its main thread.
Browser::Impl* refImpl(const char* what) {
  return checkedImpl(what, "after its Browser is gone", "off the main thread");
}
}  // namespace

// Takes over a reference the caller already owns, such as that of a new object or one handed out
// by the plug-in. Retaining here would leave one reference too many.
ObjectRef ObjectRef::adopt(NPObject* object) {
  ObjectRef r;
  r.object_ = object;
  return r;
}

// Null needs no Browser, so empty references can be made and copied at any time.
ObjectRef ObjectRef::retain(NPObject* object) {
  if (object != nullptr) {
    if (Browser::Impl* impl = refImpl("ObjectRef retained")) impl->retain(object);
  }
  return adopt(object);
}

// object_ must be null before the assignment: the assignment swaps it into a temporary, whose
// destructor would otherwise release an uninitialized pointer.
ObjectRef::ObjectRef(const ObjectRef& other) : object_(nullptr) {
  *this = retain(other.object_);
}

// Ownership moves without a change to the count, so no Browser is consulted. The emptied source
// then releases nothing.
ObjectRef::ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) {
  other.object_ = nullptr;
}

// The parameter is already a copy or a moved value. After the swap it holds the old reference and
// releases it on the way out, which also covers self-assignment.
ObjectRef& ObjectRef::operator=(ObjectRef other) noexcept {
  std::swap(object_, other.object_);
  return *this;
}

ObjectRef::~ObjectRef() {
  // Tested before the Browser is looked for, so an empty reference can be destroyed after the
  // Browser is gone, as the static one in asObject is.
  if (object_ == nullptr) return;
  if (Browser::Impl* impl = refImpl("ObjectRef released")) impl->release(object_);
}

uint32_t ObjectRef::refCount() const {
  Browser::Impl* impl = refImpl("ObjectRef::refCount");
  if (impl == nullptr || !impl->alive(object_)) return 0;
  return object_->referenceCount;
}

// Gives up ownership without lowering the count. The caller now owes the release, as bGetValue
// passes it on to the plug-in.
NPObject* ObjectRef::release() {
  NPObject* o = object_;
  object_ = nullptr;
  return o;
}

Value Value::null() {
  Value v;
  v.type_ = Type::Null;
  return v;
}

namespace {
const char* typeName(Value::Type t) {
  switch (t) {
    case Value::Type::Undefined: return "undefined";
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "int";
    case Value::Type::Double: return "double";
    case Value::Type::String: return "string";
    case Value::Type::Object: return "object";
  }
  return "?";
}

// A wrong type fails the test but doesn't stop it: the accessors below then return false, 0, an
// empty string or an empty reference.
bool expectType(const Value& v, bool ok, const char* wanted) {
  if (!ok) ADD_FAILURE() << "test browser: wanted a " << wanted << " value, got " << v.describe();
  return ok;
}
}  // namespace

bool Value::asBool() const { return expectType(*this, isBool(), "bool") && bool_; }
int Value::asInt() const { return expectType(*this, isInt(), "int") ? int_ : 0; }
// Reads an Int or a Double, which suits results whose type depends on numbersAsDouble. asInt fails
// the test on a Double.
double Value::asNumber() const {
  if (!expectType(*this, isNumber(), "number")) return 0;
  return isInt() ? int_ : double_;
}
const std::string& Value::asString() const {
  // Static because the function returns a reference, which has to outlive the call.
  static const std::string empty;
  return expectType(*this, isString(), "string") ? string_ : empty;
}
const ObjectRef& Value::asObject() const {
  static const ObjectRef none;
  return expectType(*this, isObject(), "object") ? object_ : none;
}

// Types are compared first, so Int 1 and Double 1.0 are unequal, which matters to tests that run
// with numbersAsDouble. Doubles use plain ==, so a NaN doesn't equal itself.
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Undefined:
    case Type::Null: return true;
    case Type::Bool: return bool_ == other.bool_;
    case Type::Int: return int_ == other.int_;
    case Type::Double: return double_ == other.double_;
    case Type::String: return string_ == other.string_;
    case Type::Object: return object_ == other.object_;
  }
  return false;
}

std::string Value::describe() const {
  std::ostringstream out;
  out << typeName(type_);
  switch (type_) {
    case Type::Bool: out << ' ' << (bool_ ? "true" : "false"); break;
    case Type::Int: out << ' ' << int_; break;
    // 17 significant digits are enough to tell any two different doubles apart, so unequal values
    // don't print alike in a failure message. 0.1 shows as 0.10000000000000001.
    case Type::Double: out << ' ' << std::setprecision(17) << double_; break;
    case Type::String: out << " \"" << string_ << '"'; break;
    case Type::Object: out << ' ' << static_cast<const void*>(object_.get()); break;
    default: break;
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.describe(); }

std::ostream& operator<<(std::ostream& out, const CallResult& r) {
  out << "{ok=" << (r.ok ? "true" : "false") << ", value=" << r.value;
  for (const std::string& e : r.exceptions) out << ", exception \"" << e << '"';
  return out << '}';
}

// ---------------------------------------------------------------------------------------------
// Loading.

std::string defaultPluginPath() {
  // The environment variable chooses another library without a rebuild; without it the one in the
  // build directory is used.
  if (const char* env = getenv("TARSEL_PLUGIN_PATH")) return env;
  return std::string(TARSEL_BINARY_DIR) + "/plugins/plumo-plugin.so";
}

namespace {
// Throws for a missing symbol, so the problem is named at load time and not met later as a call
// through null.
template <class F>
F resolve(void* handle, const char* name, const std::string& path) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) throw std::runtime_error(path + " does not export " + name);
  return reinterpret_cast<F>(sym);
}
}  // namespace

// Opens each path once and serves later calls from the cache. An entry is stored only after all
// the symbols have resolved, so a load that threw is tried afresh next time.
const EntryPoints& loadPlugin(const std::string& path) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.libMu);
  auto it = s.libraries.find(path);
  if (it != s.libraries.end()) return it->second;
  // Never closed: leak reports need its symbols, and its statics release values at exit.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  EntryPoints e;
  e.getEntryPoints = resolve<decltype(e.getEntryPoints)>(handle, "NP_GetEntryPoints", path);
  e.initialize = resolve<decltype(e.initialize)>(handle, "NP_Initialize", path);
  e.shutdown = resolve<decltype(e.shutdown)>(handle, "NP_Shutdown", path);
  e.getMIMEDescription =
      resolve<decltype(e.getMIMEDescription)>(handle, "NP_GetMIMEDescription", path);
  e.getValue = resolve<decltype(e.getValue)>(handle, "NP_GetValue", path);
  // std::map leaves its elements in place as it grows, so the returned reference stays valid when
  // more libraries are loaded.
  return s.libraries[path] = e;
}

// ---------------------------------------------------------------------------------------------
// Browser.

Browser::Browser(Options options) : options_(std::move(options)), impl_(new Impl) {
  impl_->owner = this;
  impl_->numbersAsDouble = options_.numbersAsDouble;
  impl_->shareStrings = options_.shareStrings;
  // Entry points given in the options replace the library altogether: no file is opened then.
  entry_ = options_.entryPoints != nullptr ? *options_.entryPoints : loadPlugin(options_.pluginPath);
  // Comes last because load publishes the Impl to the table functions and calls the plug-in, so
  // the fields above must be set by then.
  load(options_);
}

// Claims the place of current Browser, resets what an earlier one left behind, then asks the
// plug-in for its name, description and MIME types before it initializes it. Identifiers and
// loaded libraries carry over from earlier Browsers.
void Browser::load(const Options& options) {
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked and claimed under one lock, so two Browsers can't both find the place free.
    if (s.current.load() != nullptr) throw std::runtime_error("one Browser at a time");
    // Set before the first call into the plug-in, because its calls back are checked against this
    // thread.
    s.mainThread = pthread_self();
    s.current = impl_.get();
    s.queue.clear();
    s.liveInstances.clear();
    s.dropped = 0;
    for (FailureRule& r : s.rules) r = FailureRule();
    for (int& c : s.counts) c = 0;
    s.dropForDead = options.dropCallsOfDestroyedInstances;
  }
  // Scan as a Linux browser does, before initializing.
  if (entry_.getValue == nullptr || entry_.initialize == nullptr)
    throw std::runtime_error("entry points without NP_GetValue or NP_Initialize");
  const char* text = nullptr;
  info_.nameResult = entry_.getValue(nullptr, NPPVpluginNameString, &text);
  if (info_.nameResult == NPERR_NO_ERROR && text != nullptr) info_.name = text;
  // Reset so that a plug-in which reports success without writing a string isn't credited with the
  // name a second time.
  text = nullptr;
  info_.descriptionResult = entry_.getValue(nullptr, NPPVpluginDescriptionString, &text);
  if (info_.descriptionResult == NPERR_NO_ERROR && text != nullptr) info_.description = text;
  if (entry_.getMIMEDescription != nullptr) {
    if (const char* mime = entry_.getMIMEDescription()) info_.mimeDescription = mime;
  }

  // Must precede NP_Initialize, where a plug-in may look at the version.
  setBrowserVersion(options.browserVersion);
  if (!options.initialize) return;
  // Once per library, as a browser loads a plug-in once: later Browsers reuse the filled table
  // (the plug-in's threads from earlier tests may still read the stored table pointer).
  std::lock_guard<std::mutex> lock(s.libMu);
  // The address of NP_Initialize identifies the library, which also works for entry points that
  // came without a path.
  auto key = reinterpret_cast<const void*>(entry_.initialize);
  auto it = s.initialized.find(key);
  // Only a full-size function table is shared between Browsers. A test that asks for another size
  // gets its own NP_Initialize call, and that result is not stored.
  if (it != s.initialized.end() && options.pluginFuncsSize == sizeof(NPPluginFuncs)) {
    initializeResult_ = it->second.first;
    pluginFuncs_ = it->second.second;
    return;
  }
  pluginFuncs_ = NPPluginFuncs();
  pluginFuncs_.size = options.pluginFuncsSize;
  // On Linux this one call passes the browser's table in and has the plug-in fill its own.
  initializeResult_ = entry_.initialize(&s.table, &pluginFuncs_);
  // A failed result isn't kept, so the next Browser calls NP_Initialize again.
  if (options.pluginFuncsSize == sizeof(NPPluginFuncs) && initializeResult_ == NPERR_NO_ERROR)
    s.initialized[key] = std::make_pair(initializeResult_, pluginFuncs_);
}

// The order matters. Instances go first, then the page's references, and only then are leaks
// counted. current stays set until the end because every release on the way is checked against it.
// The library itself stays loaded and initialized for the next Browser.
Browser::~Browser() {
  teardownInstances();
  // Let the page go, as a garbage collector would: drop every reference page objects hold, so
  // whatever stays alive is held by the plug-in (or by a test that kept a reference).
  std::vector<PageObject*> pages;
  // Collected before anything is dropped, since a release can erase entries from the map being
  // walked.
  for (auto& entry : impl_->objects)
    if (PageObject* p = asPage(entry.first)) pages.push_back(p);
  // Holds the moved values until all pages are emptied. Destroying one at once could deallocate a
  // page object, even the one whose members are being walked.
  std::vector<Value> graveyard;
  for (PageObject* p : pages) {
    // Dropping a body destroys what it captured, which may be the last reference to a page later
    // in this list.
    if (!impl_->alive(p)) continue;
    for (auto& prop : p->props) graveyard.push_back(std::move(prop.second));
    for (Value& v : p->elements) graveyard.push_back(std::move(v));
    for (auto& call : p->calls)
      for (Value& v : call) graveyard.push_back(std::move(v));
    p->props.clear();
    p->elements.clear();
    p->calls.clear();
    p->body = PageCallable();
    p->rawBody = RawPageCallable();
  }
  graveyard.clear();

  if (options_.checkLeaksAtTeardown) {
    for (const std::string& line : leakReport()) ADD_FAILURE() << "test browser leak: " << line;
  }
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dropped += s.queue.size();
  s.queue.clear();
  s.liveInstances.clear();
  // Moved even when the leak check is off, so that leftover blocks don't count against the next
  // Browser and a late free of one is no violation.
  for (auto& block : s.blocks) s.reportedBlocks.insert(block.first);
  s.blocks.clear();
  s.current = nullptr;
}

// Also empties the references of instances that were not alive. Left in place, they would be
// released when instances_ is destroyed, which comes after the destructor body has cleared
// current.
void Browser::teardownInstances() {
  for (auto& instance : instances_) {
    if (instance->alive_) destroyInstance(*instance);
    // Pages whose NPP_New failed are closed too.
    instance->window_ = ObjectRef();
    instance->location_ = ObjectRef();
    instance->element_ = ObjectRef();
  }
}

NPNetscapeFuncs* Browser::browserFuncs() { return &shared().table; }

void Browser::setBrowserVersion(uint16_t version) {
  NPNetscapeFuncs& t = shared().table;
  // Plug-in threads left from earlier tests may be reading the table, so it is written only when
  // the version really changes.
  if (t.version != version) t.version = version;
}

// Goes past the once-per-library cache and fills a local table, so the function pointers this
// Browser works with stay as they were.
NPError Browser::initializeAgain(uint16_t pluginFuncsSize, NPPluginFuncs* filled) {
  NPPluginFuncs funcs{};
  funcs.size = pluginFuncsSize;
  const NPError err = entry_.initialize(&shared().table, &funcs);
  if (filled != nullptr) *filled = funcs;
  return err;
}

// Builds the page around one embedded plug-in and runs NPP_New. The Instance stays in instances_
// even when NPP_New fails or is missing, so the returned reference is usable either way and
// newResult_ holds the plug-in's answer once it was called.
Instance& Browser::createInstance(const InstanceOptions& options) {
  std::unique_ptr<Instance> instance(new Instance());
  Instance& inst = *instance;
  // Each Instance has its own heap allocation, so the addresses stored in the NPP, and the
  // reference used below, survive growth of the container.
  instances_.push_back(std::move(instance));
  inst.browser_ = this;
  inst.npp_.ndata = &inst;

  PageObject* window = impl_->newPage(PageObject::Kind::Window);
  PageObject* location = impl_->newPage(PageObject::Kind::Location);
  location->props["href"] = Value(options.pageUrl);
  inst.window_ = ObjectRef::adopt(window);
  inst.location_ = ObjectRef::adopt(location);
  window->props["location"] = Value(inst.location_);
  // Applied last, so an entry named "location" replaces the property just set.
  for (const auto& p : options.windowProperties) window->props[p.first] = p.second;
  inst.element_ = ObjectRef::adopt(impl_->newPage(PageObject::Kind::Element));

  if (pluginFuncs_.newp == nullptr) {
    ADD_FAILURE() << "test browser: the plug-in gave no NPP_New (NP_Initialize returned "
                  << initializeResult_ << ")";
    return inst;
  }
  {
    std::lock_guard<std::mutex> lock(shared().mu);
    // Live before NPP_New runs, so that the plug-in can already post calls and ask for its window
    // from inside it.
    shared().liveInstances.insert(inst.npp());
  }
  std::vector<std::string> names, values;
  for (const auto& p : options.params) {
    names.push_back(p.first);
    values.push_back(p.second);
  }
  // The pointers are taken in a second loop, after both vectors have stopped growing. Growth moves
  // the strings, and a short string keeps its characters inside itself, so earlier pointers would
  // dangle.
  std::vector<char*> argn, argv;
  for (size_t i = 0; i < names.size(); ++i) {
    // For an empty string this is the address of its terminating NUL, so the plug-in still
    // receives a valid C string.
    argn.push_back(&names[i][0]);
    argv.push_back(&values[i][0]);
  }
  std::string mime = options.mimeType;
  // The MIME type, names and values are local to this function, so the plug-in has to copy what it
  // wants to keep.
  inst.newResult_ = pluginFuncs_.newp(&mime[0], inst.npp(), NP_EMBED,
                                      static_cast<int16_t>(argn.size()), argn.data(),
                                      argv.data(), nullptr);
  inst.alive_ = inst.newResult_ == NPERR_NO_ERROR;
  if (!inst.alive_) {
    std::lock_guard<std::mutex> lock(shared().mu);
    // NPP_Destroy is not called for an instance that failed to start. Calls it posted meanwhile
    // are skipped by pump, unless dropForDead is off.
    shared().liveInstances.erase(inst.npp());
  }
  return inst;
}

// Destroying twice, or after a failed NPP_New, returns an error without calling the plug-in.
NPError Browser::destroyInstance(Instance& inst) {
  if (!inst.alive_) return NPERR_INVALID_INSTANCE_ERROR;
  Shared& s = shared();
  {
    // As Gecko and WebKit do, a destroyed instance's posted calls never run.
    std::lock_guard<std::mutex> lock(s.mu);
    s.liveInstances.erase(inst.npp());
  }
  NPSavedData* saved = nullptr;
  const NPError err = pluginFuncs_.destroy(inst.npp(), &saved);
  // NPP_Destroy may hand back saved data, which then belongs to the browser. The buffer is freed
  // before the struct because its address is read from there.
  if (saved != nullptr) {
    freeBlock(saved->buf, "NPSavedData.buf");
    freeBlock(saved, "NPSavedData");
  }
  inst.alive_ = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // New posts were refused from the moment the NPP left the live list, but older ones are still
    // queued. Removing them here keeps them out of pendingCalls.
    if (s.dropForDead) {
      for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (it->npp == inst.npp()) {
          ++s.dropped;
          // erase returns the following element; advancing the erased iterator would be invalid.
          it = s.queue.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Let go only after NPP_Destroy, so the window and the element are still alive while the plug-in
  // releases its own references to them.
  inst.window_ = ObjectRef();
  inst.location_ = ObjectRef();
  inst.element_ = ObjectRef();
  return err;
}

// The plug-in returns an object with a reference already added for the browser, so the pointer is
// adopted and not retained again. An error or a null object gives an empty reference; error, when
// not null, receives the plug-in's code.
ObjectRef Instance::scriptableObject(NPError* error) {
  NPObject* object = nullptr;
  const NPError err = getValue(NPPVpluginScriptableNPObject, &object);
  if (error != nullptr) *error = err;
  if (err != NPERR_NO_ERROR || object == nullptr) return ObjectRef();
  if (!browser_->impl_->alive(object)) {
    reportViolation("NPPVpluginScriptableNPObject gave an object that is not alive");
    return ObjectRef();
  }
  return ObjectRef::adopt(object);
}

NPError Instance::getValue(NPPVariable variable, void* value) {
  if (browser_->pluginFuncs_.getvalue == nullptr) return NPERR_GENERIC_ERROR;
  return browser_->pluginFuncs_.getvalue(npp(), variable, value);
}

ObjectRef Browser::newObject() { return ObjectRef::adopt(impl_->newPage(PageObject::Kind::Plain)); }

ObjectRef Browser::newArray(const std::vector<Value>& elements) {
  PageObject* array = impl_->newPage(PageObject::Kind::Array);
  array->elements = elements;
  return ObjectRef::adopt(array);
}

ObjectRef Browser::newFunction(PageCallable body) {
  PageObject* f = impl_->newPage(PageObject::Kind::Function);
  f->body = std::move(body);
  return ObjectRef::adopt(f);
}

ObjectRef Browser::newRawFunction(RawPageCallable body) {
  PageObject* f = impl_->newPage(PageObject::Kind::Function);
  f->rawBody = std::move(body);
  return ObjectRef::adopt(f);
}

// The reference leads into the function object itself, so the object must outlive its use, and
// further calls add to the same vector.
const std::vector<std::vector<Value>>& Browser::callsOf(const ObjectRef& function) const {
  static const std::vector<std::vector<Value>> none;
  PageObject* f = asPage(function.get());
  if (f == nullptr || f->kind != PageObject::Kind::Function) {
    ADD_FAILURE() << "test browser: callsOf a value that is not a page function";
    return none;
  }
  return f->calls;
}

// Returns a copy, so the test can keep it while the page's array goes on changing.
std::vector<Value> Browser::arrayElements(const ObjectRef& array) const {
  PageObject* a = asPage(array.get());
  if (a == nullptr || a->kind != PageObject::Kind::Array) {
    ADD_FAILURE() << "test browser: arrayElements of a value that is not a page array";
    return {};
  }
  return a->elements;
}

bool Browser::isPageObject(NPObject* object) const { return asPage(object) != nullptr; }

namespace {

// Arguments the page passes: browser-owned for the duration of the call.
class ArgVariants {
 public:
  ArgVariants(Browser::Impl* impl, const std::vector<Value>& args)
      : impl_(impl), v_(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      // A shared string has no record among the blocks, so a plug-in that wrongly frees an
      // argument is reported.
      if (impl_->shareStrings && args[i].isString()) {
        const std::string& s = args[i].asString();
        v_[i].type = NPVariantType_String;
        v_[i].value.stringValue.UTF8Characters = s.data();
        v_[i].value.stringValue.UTF8Length = static_cast<uint32_t>(s.size());
      } else {
        impl_->toVariant(args[i], &v_[i]);
      }
    }
  }
  // Reads shareStrings again to decide what is owned, so the flag must not change while the
  // arguments exist.
  ~ArgVariants() {
    for (NPVariant& v : v_) {
      // A shared string is the page's own: nothing was allocated for it.
      if (!(impl_->shareStrings && v.type == NPVariantType_String)) impl_->releaseVariant(&v);
    }
  }
  const NPVariant* data() const { return v_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(v_.size()); }

 private:
  Browser::Impl* impl_;
  std::vector<NPVariant> v_;
};

// Collects NPN_SetException texts while a call from the page runs.
class ExceptionFrame {
 public:
  // Frames are pushed and popped strictly in pairs, so the destructor removes its own entry. out
  // must live at least as long as the frame.
  ExceptionFrame(Browser::Impl* impl, std::vector<std::string>* out) : impl_(impl) {
    impl_->frames.push_back(out);
  }
  ~ExceptionFrame() { impl_->frames.pop_back(); }

 private:
  Browser::Impl* impl_;
};

// Result slots start out void, so a callee that returns false without writing still leaves
// something that can be converted and released.
NPVariant voidVariant() {
  NPVariant v;
  v.type = NPVariantType_Void;
  v.value.objectValue = nullptr;
  return v;
}

}  // namespace

namespace {
// Numbers the test reads from its own page objects stay as they are; only the plug-in gets
// every number as a Double.
class PageSideCall {
 public:
  PageSideCall(Browser::Impl* impl, NPObject* target)
      : impl_(impl), saved_(impl->numbersAsDouble) {
    // A plug-in object as target leaves the flag as it is.
    if (asPage(target) != nullptr) impl_->numbersAsDouble = false;
  }
  // Restores the earlier value, not true: these calls nest, and the option may have been off to
  // begin with.
  ~PageSideCall() { impl_->numbersAsDouble = saved_; }

 private:
  Browser::Impl* impl_;
  bool saved_;
};

// These are mistakes of the test and not of the plug-in, so they fail the test without being
// counted in violations().
bool checkCallable(Browser::Impl* impl, const ObjectRef& object) {
  if (!onMainThread()) {
    ADD_FAILURE() << "test browser: a page call off the main thread";
    return false;
  }
  if (!impl->alive(object.get())) {
    ADD_FAILURE() << "test browser: a page call on an object that is not alive";
    return false;
  }
  return true;
}

// Takes the result slot over: the page's copy, then the browser releases what the callee gave.
void finish(Browser::Impl* impl, NPVariant* result, CallResult& r) {
  // Copy first, release second: the other order could free the string or object that is being
  // read.
  r.value = impl->fromVariant(*result);
  impl->releaseVariant(result);
}

// One page call that fills a result slot. The arguments are converted only once the page's
// number rule is in force; call gets the object, its class, the arguments and the slot.
template <class Call>
CallResult callWithResult(Browser::Impl* impl, const ObjectRef& object,
                          const std::vector<Value>& args, Call call) {
  CallResult r;
  if (!checkCallable(impl, object)) return r;
  PageSideCall side(impl, object.get());
  ArgVariants argv(impl, args);
  NPVariant result = voidVariant();
  {
    // The frame covers only the call itself. An exception set while the result or the arguments
    // are released goes to an outer call, or to the stray list.
    ExceptionFrame frame(impl, &r.exceptions);
    r.ok = call(object.get(), object.get()->_class, argv, &result);
  }
  // Runs even when ok is false, since a callee may have written a result before it failed.
  finish(impl, &result, r);
  return r;
}
}  // namespace

// Enters the object's class directly and not through the browser table, so calls made by the test
// are neither counted nor subject to failure injection.
CallResult Browser::invoke(const ObjectRef& object, const std::string& method,
                           const std::vector<Value>& args) {
  return callWithResult(impl_.get(), object, args,
                        [&](NPObject* o, NPClass* cls, const ArgVariants& argv, NPVariant* result) {
                          return cls->invoke != nullptr &&
                                 cls->invoke(o, stringIdentifier(method), argv.data(),
                                             argv.count(), result);
                        });
}

CallResult Browser::invokeDefault(const ObjectRef& object, const std::vector<Value>& args) {
  return callWithResult(impl_.get(), object, args,
                        [](NPObject* o, NPClass* cls, const ArgVariants& argv, NPVariant* result) {
                          return cls->invokeDefault != nullptr &&
                                 cls->invokeDefault(o, argv.data(), argv.count(), result);
                        });
}

CallResult Browser::getProperty(const ObjectRef& object, const std::string& name) {
  return callWithResult(impl_.get(), object, {},
                        [&](NPObject* o, NPClass* cls, const ArgVariants&, NPVariant* result) {
                          return cls->getProperty != nullptr &&
                                 cls->getProperty(o, stringIdentifier(name), result);
                        });
}

// Follows the same steps as callWithResult, but setting a property has no result slot to convert
// or release.
CallResult Browser::setProperty(const ObjectRef& object, const std::string& name,
                                const Value& value) {
  CallResult r;
  if (!checkCallable(impl_.get(), object)) return r;
  PageSideCall side(impl_.get(), object.get());
  ArgVariants v(impl_.get(), {value});
  ExceptionFrame frame(impl_.get(), &r.exceptions);
  NPClass* cls = object.get()->_class;
  r.ok = cls->setProperty != nullptr &&
         cls->setProperty(object.get(), stringIdentifier(name), v.data());
  return r;
}

// There is no CallResult here, so an exception the plug-in sets goes to an outer call or to the
// stray list.
bool Browser::hasMethod(const ObjectRef& object, const std::string& name) {
  if (!checkCallable(impl_.get(), object)) return false;
  NPClass* cls = object.get()->_class;
  return cls->hasMethod != nullptr && cls->hasMethod(object.get(), stringIdentifier(name));
}

bool Browser::hasProperty(const ObjectRef& object, const std::string& name) {
  if (!checkCallable(impl_.get(), object)) return false;
  NPClass* cls = object.get()->_class;
  return cls->hasProperty != nullptr && cls->hasProperty(object.get(), stringIdentifier(name));
}

// Runs the calls that were queued when it started and returns how many ran. Taking the whole queue
// at once leaves later posts for the next pump, so a call that posts itself again can't keep this
// loop going.
size_t Browser::pump() {
  if (!onMainThread()) {
    ADD_FAILURE() << "test browser: pump off the main thread";
    return 0;
  }
  Shared& s = shared();
  std::deque<Posted> batch;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    batch.swap(s.queue);
  }
  size_t ran = 0;
  for (const Posted& p : batch) {
    {
      // An earlier call in this batch may have destroyed the instance.
      std::lock_guard<std::mutex> lock(s.mu);
      // The batch has left the shared queue, so the sweep in destroyInstance can't reach these
      // calls and they need their own check.
      if (s.dropForDead && s.liveInstances.count(p.npp) == 0) {
        ++s.dropped;
        continue;
      }
    }
    // No lock is held here, because the call may post again, allocate memory or destroy an
    // instance, each of which takes mu.
    p.func(p.userData);
    ++ran;
  }
  return ran;
}

// Pumps and asks done at least once, even with a timeout of zero.
bool Browser::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Woken by every post; the short tick re-checks predicates that no post announces.
  const auto tick = std::chrono::milliseconds(20);
  Shared& s = shared();
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(s.mu);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Unlocked before done is asked a last time, since it may itself take mu, as pendingCalls
      // and callCount do.
      lock.unlock();
      return done();
    }
    // The queue is checked under the lock that posting takes, so a call posted since the pump is
    // either seen here or wakes the wait. With 300 ms left it sleeps at most 20 ms, with 5 ms left
    // at most 5.
    if (s.queue.empty()) s.posted.wait_until(lock, std::min(deadline, now + tick));
  }
}

size_t Browser::pendingCalls() const {
  std::lock_guard<std::mutex> lock(shared().mu);
  return shared().queue.size();
}

size_t Browser::droppedCalls() const {
  std::lock_guard<std::mutex> lock(shared().mu);
  return shared().dropped;
}

// Replaces the rule that was in force. skip counts from this moment, not from the start of the
// Browser.
void Browser::failCalls(Api api, int count, int skip) {
  std::lock_guard<std::mutex> lock(shared().mu);
  FailureRule& rule = shared().rules[apiIndex(api)];
  rule.count = count;
  rule.skip = skip;
}

// Only the rules are reset; the call counts keep their values.
void Browser::clearFailures() {
  std::lock_guard<std::mutex> lock(shared().mu);
  for (FailureRule& r : shared().rules) r = FailureRule();
}

int Browser::callCount(Api api) const {
  std::lock_guard<std::mutex> lock(shared().mu);
  return shared().counts[apiIndex(api)];
}

bool Browser::isAlive(NPObject* object) const { return impl_->alive(object); }

uint32_t Browser::refCount(NPObject* object) const {
  if (!impl_->alive(object)) {
    ADD_FAILURE() << "test browser: refCount of an object that is not alive";
    return 0;
  }
  return object->referenceCount;
}

// Counts page and plug-in objects alike, including the window, location and element of living
// instances.
size_t Browser::liveObjects() const { return impl_->objects.size(); }

// Includes blocks the browser made for the plug-in, such as strings it was given and hasn't
// released yet.
size_t Browser::liveBlocks() const {
  std::lock_guard<std::mutex> lock(shared().mu);
  return shared().blocks.size();
}

// Lists whatever is alive at this moment, so in the middle of a test it also names objects in
// proper use. The destructor calls it after dropping the page's references, when only what others
// still hold is left.
std::vector<std::string> Browser::leakReport() const {
  std::vector<std::string> lines;
  for (const auto& entry : impl_->objects) {
    std::ostringstream line;
    NPObject* o = entry.first;
    if (PageObject* p = asPage(o)) {
      line << "page " << kindName(p->kind);
    } else {
      line << "plug-in object (class " << static_cast<const void*>(o->_class) << ")";
    }
    line << " #" << entry.second.serial << " at " << static_cast<const void*>(o)
         << " still has " << o->referenceCount << " reference(s)";
    lines.push_back(line.str());
  }
  // Taken only now: objects belongs to the main thread, while blocks can change on any thread.
  std::lock_guard<std::mutex> lock(shared().mu);
  for (const auto& block : shared().blocks) {
    std::ostringstream line;
    const char* bytes = static_cast<const char*>(block.first);
    // Bounded by the block's size because its bytes need not end in a NUL: a 5-byte block shows 5
    // bytes, a 100-byte one the first 40. Control characters become dots, which keeps each leak on
    // one line.
    std::string preview(bytes, std::min<size_t>(block.second, 40));
    for (char& c : preview)
      if (static_cast<unsigned char>(c) < 0x20) c = '.';
    line << "NPN_MemAlloc block of " << block.second << " bytes at " << block.first
         << " not freed (\"" << preview << "\")";
    lines.push_back(line.str());
  }
  return lines;
}

int Browser::violations() const { return impl_->violations.load(); }

}  // namespace testbrowser
