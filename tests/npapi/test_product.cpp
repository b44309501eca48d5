/*
 * Gives the plug-in library a product whose behaviour the tests can steer: a scriptable class, the
 * instance class around it, and the factory, call gate and names that the library is bound to. A
 * script call to a registered name is first put to the gate, which records it and answers as the
 * test has chosen. Once admitted, it reaches the CTest method registered under that name, which
 * fills the result slot or throws. Switches and counters are static and shared by the whole
 * process, so tests must put switches back and compare counters by difference.
 */
#include "test_product.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "npn.h"

char TEST_NAME[] = "Test Plug";
char TEST_DESCRIPTION[] = "Test Plug: a library test";

namespace {
// Wraps the library's own factory so that a test can make creation fail. The exception leaves
// before any plug-in object exists, so there is nothing to clean up.
NpapiPlugin* testFactory(NPP npp) {
  if (TestPlugin::failAllocation) throw std::bad_alloc();
  return _npapi_lib_internal::NpapiFactoryFunc<TestPlugin>(npp);
}

bool testGate(NPP npp, CallCheck check, std::string& refusal) {
  // Recorded before the answer is chosen, so refused and throwing calls are counted too. The
  // refusal text is written only when the answer is Refuse.
  ++TestGate::asked;
  TestGate::lastInstance = npp;
  TestGate::lastCheck = check;
  switch (TestGate::answer) {
    case TestGate::Answer::Admit:
      return true;
    case TestGate::Answer::Refuse:
      refusal = "Refused by the test gate.";
      return false;
    case TestGate::Answer::Throw:
      throw std::runtime_error("gate failed");
  }
  // Reached only if the answer holds a value outside the enumeration; the call is then turned down
  // with whatever text the caller passed in.
  return false;
}
}  // namespace

TestGate::Answer TestGate::answer = TestGate::Answer::Admit;
int TestGate::asked = 0;
NPP TestGate::lastInstance = nullptr;
CallCheck TestGate::lastCheck = CallCheck::pageAnew;
int TestGate::echoRuns = 0;

namespace _npapi_lib_internal {
NpapiPluginFactory npapiPluginFactory = &testFactory;
NpapiCallGate npapiCallGate = &testGate;
const char* const npapiPluginName = TEST_NAME;
const char* const npapiPluginDescription = TEST_DESCRIPTION;
}  // namespace _npapi_lib_internal

int TestPlugin::hooks = 0;
bool TestPlugin::failAllocation = false;

TestPlugin::TestPlugin(NPP npp) : NpapiScriptablePlugin<CTest>(npp, TEST_NAME, TEST_DESCRIPTION) {}

void TestPlugin::newHook() { ++hooks; }

int CTest::live = 0;
bool CTest::failConstruction = false;
const char* CTest::lastParamChars = nullptr;
uint32_t CTest::lastObjectCountDuringCall = 0;

CTest::CTest() {
  // Must come before the live count goes up: the destructor does not run for an object whose
  // constructor threw, so the count would stay one too high.
  if (failConstruction) throw std::bad_alloc();
  ++live;
  registerMethod("echo", &CTest::echo);
  registerMethod("count", &CTest::count);
  // The same method as "count" under a second name, registered with a different check so that a
  // test can see which one the gate is given.
  registerMethod("verdictCount", &CTest::count, CallCheck::verdict);
  registerMethod("throwJs", &CTest::throwJs);
  registerMethod("throwFormatted", &CTest::throwFormatted);
  registerMethod("throwValue", &CTest::throwValue);
  registerMethod("throwStd", &CTest::throwStd);
  registerMethod("throwInt", &CTest::throwInt);
  registerMethod("throwEmpty", &CTest::throwEmpty);
  registerMethod("setThenThrow", &CTest::setThenThrow);
  registerMethod("paramMinusOne", &CTest::paramMinusOne);
  registerMethod("paramPastEnd", &CTest::paramPastEnd);
  registerMethod("callNoInstance", &CTest::callNoInstance);
  registerMethod("stringWithNul", &CTest::stringWithNul);
  registerMethod("newObject", &CTest::newObject);
  registerMethod("allForms", &CTest::allForms);
  registerMethod("returnBool", &CTest::returnBool);
  registerMethod("returnInt", &CTest::returnInt);
  registerMethod("returnNull", &CTest::returnNull);
  registerMethod("returnVariantCopy", &CTest::returnVariantCopy);
  registerMethod("returnVariantTaken", &CTest::returnVariantTaken);
  registerMethod("inspect", &CTest::inspect);
  registerMethod("callBack", &CTest::callBack);
  registerMethod("callBackDropping", &CTest::callBackDropping);
  registerMethod("callMethodOf", &CTest::callMethodOf);
  registerMethod("callBool", &CTest::callBool);
  registerMethod("resultHasNoInstance", &CTest::resultHasNoInstance);
  registerMethod("makeArray", &CTest::makeArray);
  registerMethod("lengthOf", &CTest::lengthOf);
  registerMethod("elementOf", &CTest::elementOf);
  registerMethod("propertyOf", &CTest::propertyOf);
  registerMethod("propertyNoInstance", &CTest::propertyNoInstance);
  registerMethod("window", &CTest::window);
  // A later registration of the same name replaces the earlier one.
  registerMethod("count", &CTest::echo);
  // Restores counting, so the name ends on its third registration. Taking this line out would
  // leave echo in place, and the replacement test would get "a" instead of 2.
  registerMethod("count", &CTest::count);
}

CTest::~CTest() { --live; }

void CTest::echo(JsCallInfo& call) {
  // Counted before the parameter is fetched, so a call without arguments, which throws on the next
  // line, still shows that the body was entered.
  ++TestGate::echoRuns;
  JsValue p = call.getParam(0);
  call.setReturnValue(p);
}

void CTest::count(JsCallInfo& call) { call.setReturnValue(call.getParamCount()); }

void CTest::throwJs(JsCallInfo&) { throw JsException("abc"); }

void CTest::throwFormatted(JsCallInfo&) { throw JsException("n=%d s=%s", 5, "x"); }

void CTest::throwValue(JsCallInfo&) { throw JsValueException("value text"); }

void CTest::throwStd(JsCallInfo&) { throw std::runtime_error("std text"); }

// An int is no std::exception and carries no text, so only a catch-all handler at the dispatch can
// stop it.
void CTest::throwInt(JsCallInfo&) { throw 42; }

void CTest::throwEmpty(JsCallInfo&) { throw JsException("%s", ""); }

void CTest::setThenThrow(JsCallInfo& call) {
  call.setReturnValue(7);
  throw JsException("late");
}

void CTest::paramMinusOne(JsCallInfo& call) { call.getParam(-1); }

// Valid indexes end one below the count, so this is the first one past the end: with two arguments
// it asks for 2.
void CTest::paramPastEnd(JsCallInfo& call) { call.getParam(call.getParamCount()); }

void CTest::callNoInstance(JsCallInfo&) {
  std::vector<JsValue> args;
  // The null instance makes this call throw. The exception passes through the method to the
  // dispatch, which reports it to the script.
  NPVariant* r = JsCallMethod(nullptr, this, "echo", args);
  delete r;  // not reached
}

void CTest::stringWithNul(JsCallInfo& call) {
  // The explicit length 5 keeps the bytes after the NUL in the std::string; built from the bare
  // literal it would hold only "ab", and the test could not tell where the cut is made.
  call.setReturnValue(std::string("ab\0cd", 5));
}

void CTest::newObject(JsCallInfo& call) {
  NPObject* o = NPN_CreateObject(getNpp(), &NPRuntimeObject<CTest>::npclass);
  // The result takes its own reference here, so the one received from creation can be released
  // afterwards. In the other order the object would be destroyed before the result could hold it.
  call.setReturnValue(o);
  NPN_ReleaseObject(o);
}

// Every result form in turn; each releases what the one before left.
void CTest::allForms(JsCallInfo& call) {
  call.setReturnValue(true);
  call.setReturnValue(3);
  call.setReturnValue(std::string("text"));
  // Adds a reference to the very object being called. The next result form must drop it, or the
  // object would never be freed.
  call.setReturnValue(static_cast<NPObject*>(this));
  NPVariant v;
  v.type = NPVariantType_Double;
  v.value.doubleValue = 1.5;
  // With true the result copies the variant, with false it takes it over. A double owns no memory,
  // so the same variant can be used for both.
  call.setReturnValue(v, true);
  call.setReturnValue(v, false);
  JsValue s("again");
  call.setReturnValue(s);
  call.setReturnValueNull();
  call.setReturnValue(std::string("last"));
}

void CTest::returnBool(JsCallInfo& call) { call.setReturnValue(true); }

void CTest::returnInt(JsCallInfo& call) { call.setReturnValue(-12); }

void CTest::returnNull(JsCallInfo& call) { call.setReturnValueNull(); }

void CTest::returnVariantCopy(JsCallInfo& call) {
  AutoJsVariant v;
  JsVariantCopy(&v, &call.getParam(0).variant());
  // The local variant keeps its own string and releases it on return, so the result must be told
  // to make a copy.
  call.setReturnValue(v, true);
}

// Hands a string it owns to the result without a copy.
void CTest::returnVariantTaken(JsCallInfo& call) {
  JsValue text = JsValue::fromString("taken");
  NPVariant v;
  // This variant only borrows the characters that text still owns, so it cannot be handed to the
  // result directly.
  text.shallowCopyVariant(&v);
  NPVariant owned;
  // JsVariantCopy releases what its target holds before writing to it. An unset type could make it
  // free a random pointer, so the target has to start out void.
  owned.type = NPVariantType_Void;
  JsVariantCopy(&owned, &v);
  // Ownership passes to the result, which is why the variant is a plain one: a self-releasing
  // variant would free the same string a second time.
  call.setReturnValue(owned, false);
}

void CTest::inspect(JsCallInfo& call) {
  JsValue p = call.getParam(0);
  // Keeps the address only, for comparison after the call; the characters belong to the caller's
  // argument and must not be read later through this pointer.
  lastParamChars = p.isString() ? p.variant().value.stringValue.UTF8Characters : nullptr;
  JsValue o = call.getParam(1);
  // Read while the local JsValue is alive, so its reference is part of the number: the test's own,
  // the parameter's and this one make 3.
  lastObjectCountDuringCall = o.isObject() ? o.variant().value.objectValue->referenceCount : 0;
}

// param 0: a page function; calls it with (1, "two", null) and returns its result.
void CTest::callBack(JsCallInfo& call) {
  JsValue f = call.getParam(0);
  std::vector<JsValue> args{JsValue::fromInt(1), JsValue("two"), JsValue::null()};
  JsValue r = f.call(args);
  call.setReturnValue(r);
}

// param 0: a page function; calls it with (1, "two") held as variants here, drops its
// result and returns true.
void CTest::callBackDropping(JsCallInfo& call) {
  JsValue f = call.getParam(0);
  NPVariant args[2];
  args[0].type = NPVariantType_Int32;
  args[0].value.intValue = 1;
  args[1].type = NPVariantType_String;
  // Points at a literal, so nothing has to be released after the call; the length of 3 leaves out
  // the terminator.
  args[1].value.stringValue.UTF8Characters = "two";
  args[1].value.stringValue.UTF8Length = 3;
  f.callDroppingResult(args, 2);
  call.setReturnValue(true);
}

// param 0: an object, param 1: a method name, param 2: its one argument.
void CTest::callMethodOf(JsCallInfo& call) {
  JsValue o = call.getParam(0);
  JsValue arg = call.getParam(2);
  JsValue r = o.callMethod(static_cast<std::string>(call.getParam(1)), arg);
  call.setReturnValue(r);
}

// A bool has no methods to call, so this throws before any result is set.
void CTest::callBool(JsCallInfo&) { JsValue::fromBool(true).callMethod("x"); }

// param 0: a function returning an object. The result carries no instance.
void CTest::resultHasNoInstance(JsCallInfo& call) {
  JsValue r = call.getParam(0).call();
  JsValue out;
  (void)r.getProperty("x", out);
}

// A page array [1, "x"], or null when none can be had.
void CTest::makeArray(JsCallInfo& call) {
  JsValue a = JsValue::NewArray(call.getInstance());
  if (a.isEmptyValue()) {
    call.setReturnValueNull();
    return;
  }
  JsValue one = JsValue::fromInt(1);
  // The array belongs to the page, so it is filled through its own push method. What push returns,
  // the new length, is ignored.
  a.callMethod("push", one);
  JsValue x("x");
  a.callMethod("push", x);
  call.setReturnValue(a);
}

void CTest::lengthOf(JsCallInfo& call) { call.setReturnValue(call.getParam(0).getLength()); }

void CTest::elementOf(JsCallInfo& call) {
  // The index is converted from whatever number the page passed, and the element is kept in a
  // local until the result has taken it.
  JsValue e = call.getParam(0)[static_cast<int>(call.getParam(1))];
  call.setReturnValue(e);
}

void CTest::propertyOf(JsCallInfo& call) {
  JsValue out;
  call.getParam(0).getProperty(static_cast<std::string>(call.getParam(1)), out);
  call.setReturnValue(out);
}

void CTest::propertyNoInstance(JsCallInfo& call) {
  JsValue o = call.getParam(0);
  // Clears the instance on the local value only after the parameter has been fetched, so that the
  // property read is the one step that has to do without it.
  o.setInstance(nullptr);
  JsValue out;
  o.getProperty("x", out);
}

void CTest::window(JsCallInfo& call) {
  JsValue w = jsutil::getWindowObjFromInstance(call.getInstance());
  // An empty value is turned into an explicit null, so the page can tell "no window" from a method
  // that set no result.
  if (w.isEmptyValue()) {
    call.setReturnValueNull();
    return;
  }
  call.setReturnValue(w);
}
