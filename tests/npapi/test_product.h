// A small product bound to the plug-in library for tests of the library itself: a scriptable
// class whose methods exercise the call, result and exception paths, and its instance class.
#pragma once

#include <string>

#include "JsCallInfo.h"
#include "NPRuntimeObject.h"
#include "NpapiPlugin.h"

class CTest : public CJavaScriptCallable<CTest> {
 public:
  CTest();
  ~CTest();

  static int live;  // CTest objects alive
  static bool failConstruction;  // the constructor throws std::bad_alloc

  // What the last "inspect" call saw.
  static const char* lastParamChars;
  static uint32_t lastObjectCountDuringCall;

  void echo(JsCallInfo& call);
  void count(JsCallInfo& call);
  void throwJs(JsCallInfo& call);
  void throwFormatted(JsCallInfo& call);
  void throwValue(JsCallInfo& call);
  void throwStd(JsCallInfo& call);
  void throwInt(JsCallInfo& call);
  void throwEmpty(JsCallInfo& call);
  void setThenThrow(JsCallInfo& call);
  void paramMinusOne(JsCallInfo& call);
  void paramPastEnd(JsCallInfo& call);
  void callNoInstance(JsCallInfo& call);
  void stringWithNul(JsCallInfo& call);
  void newObject(JsCallInfo& call);
  void allForms(JsCallInfo& call);
  void returnBool(JsCallInfo& call);
  void returnInt(JsCallInfo& call);
  void returnNull(JsCallInfo& call);
  void returnVariantCopy(JsCallInfo& call);
  void returnVariantTaken(JsCallInfo& call);
  void inspect(JsCallInfo& call);
  void callBack(JsCallInfo& call);
  void callBackDropping(JsCallInfo& call);
  void callMethodOf(JsCallInfo& call);
  void callBool(JsCallInfo& call);
  void resultHasNoInstance(JsCallInfo& call);
  void makeArray(JsCallInfo& call);
  void lengthOf(JsCallInfo& call);
  void elementOf(JsCallInfo& call);
  void propertyOf(JsCallInfo& call);
  void propertyNoInstance(JsCallInfo& call);
  void window(JsCallInfo& call);
};

// The product's call gate for the library tests: admits every call unless told otherwise, and
// records what it was asked.
struct TestGate {
  enum class Answer { Admit, Refuse, Throw };
  static Answer answer;
  static int asked;
  static NPP lastInstance;
  static CallCheck lastCheck;
  static int echoRuns;  // CTest::echo bodies that ran
};

class TestPlugin : public NpapiScriptablePlugin<CTest> {
 public:
  explicit TestPlugin(NPP npp);
  void newHook() override;
  static int hooks;           // newHook calls
  static bool failAllocation;  // the factory throws std::bad_alloc
};

extern char TEST_NAME[];
extern char TEST_DESCRIPTION[];
