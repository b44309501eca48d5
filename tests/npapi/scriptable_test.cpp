// Scriptable objects: dispatch by name, result slots, parameters and exceptions at the dispatch.
#include <cstring>

#include <gmock/gmock.h>

#include "library_fixture.h"

using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
using Scriptable = LibraryTest;

namespace {
// Only the integer member of the union is set, so callers must not read another one without
// writing it first.
NPVariant intVariant(int n) {
  NPVariant v;
  v.type = NPVariantType_Int32;
  v.value.intValue = n;
  return v;
}
}  // namespace

TEST_F(Scriptable, UnregisteredNameReturnsFalseAndLeavesTheResultSlot) {
  // The slot is filled with a recognisable 77 beforehand; a dispatch that wrote even an undefined
  // result before failing would change the type or the number.
  NPVariant result = intVariant(77);
  EXPECT_FALSE(NPRuntimeObject<CTest>::NPInvoke(obj.get(), id("nope"), nullptr, 0, &result));
  EXPECT_EQ(result.type, NPVariantType_Int32);
  EXPECT_EQ(result.value.intValue, 77);
  // Names match exactly, case included.
  EXPECT_FALSE(browser.invoke(obj, "Echo", {1}).ok);
  EXPECT_FALSE(browser.hasMethod(obj, "Echo"));
  EXPECT_TRUE(browser.hasMethod(obj, "echo"));
}

TEST_F(Scriptable, MethodsOnlyNoPropertiesNoDefaultCall) {
  EXPECT_FALSE(browser.hasProperty(obj, "echo"));
  EXPECT_FALSE(browser.hasProperty(obj, "anything"));
  EXPECT_FALSE(browser.getProperty(obj, "echo").ok);
  EXPECT_FALSE(browser.setProperty(obj, "echo", Value(1)).ok);
  EXPECT_FALSE(browser.invokeDefault(obj, {1}).ok);
  EXPECT_FALSE(obj.get()->_class->removeProperty(obj.get(), id("echo")));
  EXPECT_EQ(obj.get()->_class->enumerate, nullptr);
  EXPECT_EQ(obj.get()->_class->construct, nullptr);
  // Version 3 is the class layout that includes enumerate and construct, so a browser may look at
  // both fields; null there says that neither is offered.
  EXPECT_EQ(obj.get()->_class->structVersion, 3u);
}

TEST_F(Scriptable, ReRegisteringANameReplacesTheEntry) {
  // The constructor registers this name for counting, then for echo, then for counting again. With
  // two arguments the last entry gives 2, while a surviving echo entry would give "a".
  EXPECT_EQ(browser.invoke(obj, "count", {"a", "b"}).value, Value(2));
}

// A throwing method still counts as a successful dispatch: ok is true, the text arrives as a
// script exception, and the result stays undefined. A false return is kept for names that do not
// exist.
TEST_F(Scriptable, ExceptionsEscapingAMethodBecomeScriptExceptions) {
  struct Case {
    const char* method;
    std::vector<Value> args;
    std::string text;
  };
  // An exception without usable text, such as a thrown int or an empty message, gets the general
  // wording. With two arguments the valid indexes are 0 and 1, so paramPastEnd asks for 2.
  const Case cases[] = {
      {"throwJs", {}, "abc"},
      {"throwFormatted", {}, "n=5 s=x"},
      {"throwValue", {}, "value text"},
      {"throwStd", {}, "std text"},
      {"throwInt", {}, "Internal error."},
      {"throwEmpty", {}, "Internal error."},
      {"paramMinusOne", {}, "Attempt to access nonexistent parameter -1."},
      {"paramPastEnd", {1, 2}, "Attempt to access nonexistent parameter 2."},
      {"callBool", {}, "Attempt to call a JavaScript value that is not a function."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallResult r = browser.invoke(obj, c.method, c.args);
    EXPECT_TRUE(r.ok);
    // Compares the whole list, so an exception reported twice for one call fails as well as a
    // wrong text.
    EXPECT_EQ(r.exceptions, std::vector<std::string>{c.text});
    EXPECT_TRUE(r.value.isUndefined());
  }
}

TEST_F(Scriptable, ResultSetBeforeAThrowIsKept) {
  // The method writes 7 and then throws. The dispatch must add the exception without clearing a
  // slot that is already filled.
  CallResult r = browser.invoke(obj, "setThenThrow");
  EXPECT_EQ(r.exception(), "late");
  EXPECT_EQ(r.value, Value(7));
}

TEST_F(Scriptable, InternalErrorNamesTheSourceFileAndLine) {
  CallResult r = browser.invoke(obj, "callNoInstance");
  EXPECT_TRUE(r.ok);
  // The expression must match the entire text. It leaves the directory prefix and the line number
  // open, so moving code within that source file does not break the test.
  EXPECT_THAT(r.exception(),
              ::testing::MatchesRegex(
                  "Internal error in .*plugin/JavaScriptInterface_NPAPI\\.cpp, line [0-9]+\\."));
}

TEST_F(Scriptable, ResultForms) {
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value expected;
  };
  // The two strings with an embedded NUL differ on purpose. stringWithNul returns a std::string of
  // five bytes, and that form ends at the NUL, giving "ab"; echo passes a JsValue on, and all
  // three bytes survive.
  const Case cases[] = {
      {"returnBool", {}, Value(true)},
      {"returnInt", {}, Value(-12)},
      {"returnNull", {}, Value::null()},
      {"stringWithNul", {}, Value("ab")},
      {"echo", {"text"}, Value("text")},
      {"echo", {std::string("a\0b", 3)}, Value(std::string("a\0b", 3))},
      {"echo", {2.5}, Value(2.5)},
      {"echo", {Value::null()}, Value::null()},
      {"echo", {Value()}, Value()},
      {"returnVariantCopy", {"copied"}, Value("copied")},
      {"returnVariantTaken", {}, Value("taken")},
      {"allForms", {}, Value("last")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallResult r = browser.invoke(obj, c.method, c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.threw()) << r;
    EXPECT_EQ(r.value, c.expected);
  }
  // Checked once after all cases, so that a breach of the browser's rules in any of them shows
  // even when every value was right.
  EXPECT_EQ(browser.violations(), 0);
}

TEST_F(Scriptable, ReturnedObjectOutlivesTheMethodsOwnReference) {
  CallResult r = browser.invoke(obj, "newObject");
  ASSERT_TRUE(r.value.isObject()) << r;
  // A reference into r, not a copy: it adds nothing to the count checked below, and it must not be
  // used once r is assigned again.
  const ObjectRef& made = r.value.asObject();
  EXPECT_NE(made, obj);
  EXPECT_EQ(made.refCount(), 1u) << "held by the page's result alone";
  EXPECT_TRUE(browser.invoke(made, "returnBool").value.asBool());
  const int before = CTest::live;
  // Replacing the result drops the last reference. The live count was read just before, so a fall
  // of exactly one shows that this object was destroyed and no other.
  r = CallResult();
  EXPECT_EQ(CTest::live, before - 1) << "deallocated when the page lets go";
}

TEST_F(Scriptable, NullResultSlotDropsEveryForm) {
  const size_t blocks = browser.liveBlocks();
  const uint32_t count = obj.refCount();
  // The method sets strings, an object and plain values in turn with nowhere to put them. Equal
  // block and reference counts before and after show that none was leaked or released twice.
  EXPECT_TRUE(NPRuntimeObject<CTest>::NPInvoke(obj.get(), id("allForms"), nullptr, 0, nullptr));
  EXPECT_EQ(browser.liveBlocks(), blocks);
  EXPECT_EQ(obj.refCount(), count);
}

TEST_F(Scriptable, StringParametersReferToTheBrowsersArgumentsAndObjectsAreRetained) {
  ObjectRef page = browser.newObject();
  // The arguments are built by hand and passed straight to NPInvoke, because the test has to know
  // the address of the characters the method receives.
  NPVariant args[2];
  args[0].type = NPVariantType_String;
  const char text[] = "not copied";
  args[0].value.stringValue.UTF8Characters = text;
  // The length leaves out the terminator: the array has 11 bytes, so 10 is passed.
  args[0].value.stringValue.UTF8Length = sizeof(text) - 1;
  args[1].type = NPVariantType_Object;
  args[1].value.objectValue = page.get();
  NPVariant result;
  result.type = NPVariantType_Void;
  ASSERT_TRUE(NPRuntimeObject<CTest>::NPInvoke(obj.get(), id("inspect"), args, 2, &result));
  // Both sides are plain char pointers, so this compares addresses, not text, and a copy with
  // equal contents would fail.
  EXPECT_EQ(CTest::lastParamChars, text);
  // The page's reference, the parameter's and the copy the method took.
  EXPECT_EQ(CTest::lastObjectCountDuringCall, 3u);
  EXPECT_EQ(page.refCount(), 1u);
}

TEST_F(Scriptable, EachScriptableRequestGivesTheSameObjectWithOneMoreReference) {
  EXPECT_EQ(obj.refCount(), 2u);  // the instance's and ours
  ObjectRef again = inst.scriptableObject();
  EXPECT_EQ(again, obj);
  EXPECT_EQ(obj.refCount(), 3u);
}

TEST_F(Scriptable, InstanceReleasesItsReferenceWhenDestroyed) {
  NPObject* raw = obj.get();
  // Our reference goes first, leaving the instance's as the last one. The raw pointer holds
  // nothing and serves only as a key for asking the browser whether the object still exists.
  obj = ObjectRef();
  EXPECT_TRUE(browser.isAlive(raw));
  EXPECT_EQ(browser.destroyInstance(inst), NPERR_NO_ERROR);
  EXPECT_FALSE(browser.isAlive(raw));
}

TEST_F(Scriptable, FailedCreationIsAnErrorNotAnObject) {
  // The fixture's own instance already has its object, so a fresh one is needed to reach creation
  // at all.
  testbrowser::Instance& other = browser.createInstance();
  browser.failCalls(testbrowser::Api::CreateObject, 1);
  NPError err = NPERR_NO_ERROR;
  EXPECT_FALSE(other.scriptableObject(&err));
  EXPECT_NE(err, NPERR_NO_ERROR);
  // Only one creation was set to fail. This second request has to try again, so the instance must
  // not remember the failure as its answer.
  ObjectRef later = other.scriptableObject(&err);
  EXPECT_EQ(err, NPERR_NO_ERROR);
  EXPECT_TRUE(later);
}

TEST_F(Scriptable, OutOfMemoryInTheConstructorGivesNoObject) {
  CTest::failConstruction = true;
  // Tries the allocation directly and then through an instance: the first must turn the
  // constructor's exception into null, the second into an error code. Neither may let it escape to
  // the browser, whose interface is plain C.
  NPObject* o = NPRuntimeObject<CTest>::NPAllocate(inst.npp(), &NPRuntimeObject<CTest>::npclass);
  testbrowser::Instance& other = browser.createInstance();
  NPError err = NPERR_NO_ERROR;
  ObjectRef none = other.scriptableObject(&err);
  // The switch is static, so it is put back before the checks; left on, every later CTest in the
  // process would fail to construct.
  CTest::failConstruction = false;
  EXPECT_EQ(o, nullptr);
  EXPECT_FALSE(none);
  EXPECT_EQ(err, NPERR_OUT_OF_MEMORY_ERROR);
}

TEST_F(Scriptable, AllocateStoresTheInstanceAfterConstruction) {
  NPObject* o = NPRuntimeObject<CTest>::NPAllocate(inst.npp(), &NPRuntimeObject<CTest>::npclass);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(static_cast<CTest*>(o)->getNpp(), inst.npp());
  // This object was allocated without the browser, so it is freed the same way and not through a
  // reference count. The null call after it must do nothing.
  NPRuntimeObject<CTest>::NPDeallocate(o);
  NPRuntimeObject<CTest>::NPDeallocate(nullptr);
}

// ---- JsVariantCopy

TEST_F(Scriptable, VariantCopyOfEachType) {
  ObjectRef page = browser.newObject();
  NPVariant src[7];
  src[0].type = NPVariantType_Void;
  src[1].type = NPVariantType_Null;
  src[2].type = NPVariantType_Bool;
  // Clears the wider integer member first, so the bytes of the union next to the one-byte bool
  // have a known value.
  src[2].value.intValue = 0;
  src[2].value.boolValue = true;
  src[3] = intVariant(-4);
  src[4].type = NPVariantType_Double;
  src[4].value.doubleValue = 0.25;
  src[5].type = NPVariantType_String;
  // An empty string still has to get its own terminated block: the checks below want a pointer
  // that is neither null nor the source's.
  src[5].value.stringValue.UTF8Characters = "";
  src[5].value.stringValue.UTF8Length = 0;
  src[6].type = NPVariantType_Object;
  src[6].value.objectValue = page.get();
  for (const NPVariant& s : src) {
    SCOPED_TRACE(s.type);
    // Declared inside the loop so that each copy is released before the next case. That is what
    // brings the page object's count from 2 back to 1 by the end.
    AutoJsVariant dst;
    JsVariantCopy(&dst, &s);
    ASSERT_EQ(dst.type, s.type);
    switch (s.type) {
      case NPVariantType_Bool:
        EXPECT_EQ(dst.value.boolValue, true);
        break;
      case NPVariantType_Int32:
        EXPECT_EQ(dst.value.intValue, -4);
        break;
      case NPVariantType_Double:
        EXPECT_EQ(dst.value.doubleValue, 0.25);
        break;
      case NPVariantType_String:
        EXPECT_EQ(dst.value.stringValue.UTF8Length, 0u);
        ASSERT_NE(dst.value.stringValue.UTF8Characters, nullptr);
        EXPECT_EQ(dst.value.stringValue.UTF8Characters[0], '\0');
        EXPECT_NE(dst.value.stringValue.UTF8Characters, s.value.stringValue.UTF8Characters);
        break;
      case NPVariantType_Object:
        EXPECT_EQ(dst.value.objectValue, page.get());
        EXPECT_EQ(page.refCount(), 2u);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(page.refCount(), 1u);
}

TEST_F(Scriptable, VariantCopyReleasesTheTargetAndEmptiesItOnFailure) {
  AutoJsVariant dst;
  NPVariant text;
  text.type = NPVariantType_String;
  text.value.stringValue.UTF8Characters = "abc";
  text.value.stringValue.UTF8Length = 3;
  JsVariantCopy(&dst, &text);
  // Counted while the first copy of "abc" is held. The next copy cannot get memory, so a total one
  // lower means that the old text was released and nothing took its place.
  const size_t blocks = browser.liveBlocks();
  browser.failCalls(testbrowser::Api::MemAlloc, 1);
  JsVariantCopy(&dst, &text);
  EXPECT_EQ(dst.type, NPVariantType_Void);
  EXPECT_EQ(browser.liveBlocks(), blocks - 1) << "the earlier copy was released";
  NPVariant unknown = intVariant(0);
  const int32_t nine = 9;  // a type no browser defines, written as a browser would
  memcpy(&unknown.type, &nine, sizeof(nine));
  JsVariantCopy(&dst, &unknown);
  EXPECT_EQ(dst.type, NPVariantType_Void);
}

// ---- the product's call gate

class GatedCall : public LibraryTest {
 protected:
  // The answer is static; putting it back here keeps a refusal from reaching other tests, even
  // when an assertion ends the test early.
  ~GatedCall() override { TestGate::answer = TestGate::Answer::Admit; }
};

TEST_F(GatedCall, AskedOnceBeforeEveryCallWithTheObjectsInstance) {
  // The counters run on through the whole process, so the checks compare differences and never
  // absolute values.
  const int asked = TestGate::asked;
  const int runs = TestGate::echoRuns;
  EXPECT_EQ(browser.invoke(obj, "echo", {5}).value, Value(5));
  EXPECT_EQ(TestGate::asked, asked + 1);
  EXPECT_EQ(TestGate::lastInstance, inst.npp());
  EXPECT_EQ(TestGate::echoRuns, runs + 1);
  // An object a method made is asked about with the instance that made it.
  testbrowser::Instance& other = browser.createInstance();
  const ObjectRef otherObj = other.scriptableObject();
  // The method creates its object with its own instance, so the gate must later be given the
  // second instance although the page now calls the new object directly.
  const ObjectRef made = browser.invoke(otherObj, "newObject").value.asObject();
  EXPECT_EQ(browser.invoke(made, "echo", {6}).value, Value(6));
  EXPECT_EQ(TestGate::lastInstance, other.npp());
  // A name that is not registered reaches no method, and the gate is not asked.
  const int before = TestGate::asked;
  EXPECT_FALSE(browser.invoke(obj, "nope").ok);
  EXPECT_EQ(TestGate::asked, before);
}

TEST_F(GatedCall, TheGateLearnsWhatEachMethodAsksOfIt) {
  // Registered without a check: the gate may look at the page again. With verdict: it may
  // answer from what it decided before.
  EXPECT_EQ(browser.invoke(obj, "echo", {5}).value, Value(5));
  EXPECT_EQ(TestGate::lastCheck, CallCheck::pageAnew);
  // This name runs the same method as "count" but was registered with another check, so the check
  // belongs to the registered name. The echo call after it shows that the value is set afresh for
  // each call.
  EXPECT_EQ(browser.invoke(obj, "verdictCount", {1, 2}).value, Value(2));
  EXPECT_EQ(TestGate::lastCheck, CallCheck::verdict);
  EXPECT_EQ(browser.invoke(obj, "echo", {6}).value, Value(6));
  EXPECT_EQ(TestGate::lastCheck, CallCheck::pageAnew);
}

TEST_F(GatedCall, RefusedCallRunsNothingAndThrowsTheGatesText) {
  struct Case {
    TestGate::Answer answer;
    const char* text;
  };
  // An exception thrown by the gate itself is treated like a refusal: its text reaches the script
  // and the method does not run.
  const Case cases[] = {{TestGate::Answer::Refuse, "Refused by the test gate."},
                        {TestGate::Answer::Throw, "gate failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestGate::answer = c.answer;
    const int runs = TestGate::echoRuns;
    // Before the parameters are looked at: a wrong count gets the refusal too.
    for (const std::vector<Value>& args : {std::vector<Value>{1}, std::vector<Value>{}}) {
      const CallResult r = browser.invoke(obj, "echo", args);
      EXPECT_TRUE(r.ok) << r;
      EXPECT_EQ(r.exception(), c.text) << r;
      EXPECT_TRUE(r.value.isUndefined()) << r;
    }
    // The method would throw "abc" if it ran, so the gate's text here shows that its body was not
    // entered.
    EXPECT_EQ(browser.invoke(obj, "throwJs").exception(), c.text);
    EXPECT_EQ(TestGate::echoRuns, runs);
  }
  TestGate::answer = TestGate::Answer::Admit;
  // Admitting again takes effect on the very next call, so neither refusal is remembered.
  EXPECT_EQ(browser.invoke(obj, "echo", {7}).value, Value(7));
}
