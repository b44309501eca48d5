// Script values: conversions, storage modes and shared strings, calls into the page, and the
// page address.
#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <gmock/gmock.h>

#include "Log.h"
#include "library_fixture.h"
#include "npapiutil.h"

using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
using JsValueTest = LibraryTest;

namespace {

// The makers below start from this variant and then set their own type and union member, so the
// pointer-sized part of the union begins as null and holds no leftover bytes.
NPVariant voidV() {
  NPVariant v;
  v.type = NPVariantType_Void;
  v.value.objectValue = nullptr;
  return v;
}
NPVariant nullV() {
  NPVariant v = voidV();
  v.type = NPVariantType_Null;
  return v;
}
NPVariant boolV(bool b) {
  NPVariant v = voidV();
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
  return v;
}
NPVariant intV(int n) {
  NPVariant v = voidV();
  v.type = NPVariantType_Int32;
  v.value.intValue = n;
  return v;
}
NPVariant doubleV(double d) {
  NPVariant v = voidV();
  v.type = NPVariantType_Double;
  v.value.doubleValue = d;
  return v;
}
// Refers to the bytes; JsValue(&v, storage_copy) makes its own copy.
NPVariant stringV(const std::string& s) {
  // The string passed in must outlive the variant, because no bytes are copied here. The length
  // comes from size(), so a NUL inside the text counts as an ordinary byte.
  NPVariant v = voidV();
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = s.data();
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(s.size());
  return v;
}

// A heap string variant in a browser block, as the plug-in gets results from the browser.
NPVariant* heapString(const char* text) {
  // The length excludes the terminator but the block includes it: "shared" gives a length of 6 and
  // a block of 7 bytes. Two allocators are involved. The characters come from NPN_MemAlloc and go
  // back through NPN_ReleaseVariantValue, while the variant itself comes from new, so whoever owns
  // the result must free both parts unless a JsValue adopts it.
  const uint32_t n = static_cast<uint32_t>(strlen(text));
  char* chars = static_cast<char*>(NPN_MemAlloc(n + 1));
  memcpy(chars, text, n + 1);
  NPVariant* v = new NPVariant;
  v->type = NPVariantType_String;
  v->value.stringValue.UTF8Characters = chars;
  v->value.stringValue.UTF8Length = n;
  return v;
}

// One row of the conversion table. Each Ok flag says whether that getter must succeed. With a
// false flag the matching int or double value is not compared, and the getter must leave its
// output as it was.
struct ConversionCase {
  const char* name;
  NPVariant v;
  const char* string;  // null: compare with the NUL-first bytes
  bool intOk;
  int intValue;
  bool doubleOk;
  double doubleValue;
  bool boolOk;
  bool boolValue;
};

}  // namespace

// Runs each getter over one value of each non-object type plus the edges of the int and double
// ranges. A refused conversion must return false and also leave the caller's variable alone.
TEST_F(JsValueTest, ConversionTable) {
  // These strings are named locals because stringV keeps pointers into them until the loop has
  // made its copies. sNulFirst needs the explicit length of 3, since a plain literal would end at
  // its first byte.
  const std::string s42abc = "42abc", sAbc = "abc", sEmpty, sZero = "0", sSpaced = "  7 ",
                    sHuge = "99999999999", sFrac = "2.5x", sNulFirst("\0ab", 3),
                    sMinus = "-3.5", sOverflow = "1e999";
  const double nan = std::nan("");
  // Doubles are cut toward zero for int, so 3.9 gives 3 and -3.9 gives -3, and 2147483648.0 is
  // refused because it is one above INT_MAX. Their text has six significant digits. Strings are
  // read as far as they form a number: "2.5x" gives 2 and 2.5, and "1e999" gives the int 1 but no
  // double, as it overflows. An empty string is 0 and false, yet "0" is true. The NUL-first string
  // converts to numbers and bool like an empty one, although its text keeps three bytes.
  const ConversionCase cases[] = {
      {"void", voidV(), "undefined", false, 0, false, 0, false, false},
      {"null", nullV(), "null", true, 0, true, 0.0, true, false},
      {"true", boolV(true), "true", true, 1, true, 1.0, true, true},
      {"false", boolV(false), "false", true, 0, true, 0.0, true, false},
      {"int -5", intV(-5), "-5", true, -5, true, -5.0, true, true},
      {"int 0", intV(0), "0", true, 0, true, 0.0, true, false},
      {"double 0.1", doubleV(0.1), "0.1", true, 0, true, 0.1, true, true},
      {"double 1234567.0", doubleV(1234567.0), "1.23457e+06", true, 1234567, true, 1234567.0,
       true, true},
      {"double NaN", doubleV(nan), "NaN", false, 0, false, 0, true, true},
      {"double 3.9", doubleV(3.9), "3.9", true, 3, true, 3.9, true, true},
      {"double -3.9", doubleV(-3.9), "-3.9", true, -3, true, -3.9, true, true},
      {"double 0.0", doubleV(0.0), "0", true, 0, true, 0.0, true, false},
      {"double 2147483647.0", doubleV(2147483647.0), "2.14748e+09", true, INT_MAX, true,
       2147483647.0, true, true},
      {"double 2147483648.0", doubleV(2147483648.0), "2.14748e+09", false, 0, true,
       2147483648.0, true, true},
      {"double -2147483648.0", doubleV(-2147483648.0), "-2.14748e+09", true, INT_MIN, true,
       -2147483648.0, true, true},
      {"double -2147483649.0", doubleV(-2147483649.0), "-2.14748e+09", false, 0, true,
       -2147483649.0, true, true},
      {"string 42abc", stringV(s42abc), "42abc", true, 42, true, 42.0, true, true},
      {"string abc", stringV(sAbc), "abc", false, 0, false, 0, true, true},
      {"string empty", stringV(sEmpty), "", true, 0, true, 0.0, true, false},
      {"string 0", stringV(sZero), "0", true, 0, true, 0.0, true, true},
      {"string spaced 7", stringV(sSpaced), "  7 ", true, 7, true, 7.0, true, true},
      {"string int overflow", stringV(sHuge), "99999999999", false, 0, true, 99999999999.0,
       true, true},
      {"string 2.5x", stringV(sFrac), "2.5x", true, 2, true, 2.5, true, true},
      {"string -3.5", stringV(sMinus), "-3.5", true, -3, true, -3.5, true, true},
      {"string 1e999", stringV(sOverflow), "1e999", true, 1, false, 0, true, true},
      {"string NUL first", stringV(sNulFirst), nullptr, true, 0, true, 0.0, true, false},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    NPVariant v = c.v;
    JsValue value(&v, JsValue::storage_copy);
    std::string s = "untouched";
    // A null expected text marks the NUL-first row: a comparison with a const char* would stop at
    // the first NUL and could not check the bytes after it.
    if (c.v.type == NPVariantType_String && c.string == nullptr) {
      ASSERT_TRUE(value.getString(s));
      EXPECT_EQ(s, sNulFirst) << "every byte, NUL included";
    } else {
      // Void and null have a text too, "undefined" and "null", so getString must succeed for each
      // row here. Objects are the type it refuses, which ObjectConversions checks.
      ASSERT_TRUE(value.getString(s));
      EXPECT_EQ(s, c.string);
    }
    // The view may point into this storage or into the value, so both have to stay alive while it
    // is read.
    std::string storage;
    std::string_view view;
    ASSERT_TRUE(value.getStringView(view, storage));
    EXPECT_EQ(view, s) << "the same text as getString";
    // A string is read where the value keeps it; only the other types need the storage.
    EXPECT_EQ(storage.empty(), c.v.type == NPVariantType_String);
    // -99 is not an expected result in any row, so finding it afterwards proves that a refused
    // getter wrote nothing, and finding something else proves that a successful one did write.
    int i = -99;
    EXPECT_EQ(value.getInt(i), c.intOk);
    EXPECT_EQ(i, c.intOk ? c.intValue : -99);
    double d = -99;
    EXPECT_EQ(value.getDouble(d), c.doubleOk);
    EXPECT_EQ(d, c.doubleOk ? c.doubleValue : -99);
    bool b = c.boolValue;
    // A bool has no spare value to serve as a marker, so the start value is the opposite of the
    // expected one. For the row "true" it starts false and must become true; for "void" it starts
    // true and must stay true because the conversion is refused.
    const bool sentinel = !c.boolValue;
    b = sentinel;
    EXPECT_EQ(value.getBool(b), c.boolOk);
    EXPECT_EQ(b, c.boolOk ? c.boolValue : sentinel);
    NPObject* o = nullptr;
    // No row holds an object, and null does not count as one, so the pointer must stay null.
    EXPECT_FALSE(value.getObjectPtr(&o));
    EXPECT_EQ(o, nullptr);
  }
}

// An object converts to bool and to an object pointer, but not to text or numbers, and the refused
// conversions leave their outputs alone.
TEST_F(JsValueTest, ObjectConversions) {
  ObjectRef page = browser.newObject();
  JsValue value(page.get());
  // One reference belongs to the ObjectRef and one to the JsValue.
  EXPECT_EQ(page.refCount(), 2u);
  std::string s = "untouched";
  int i = 5;
  double d = 5;
  bool b = false;
  EXPECT_FALSE(value.getString(s));
  EXPECT_EQ(s, "untouched");
  std::string_view view;
  // s doubles as the storage here, which shows that a refused view does not touch the storage
  // either.
  EXPECT_FALSE(value.getStringView(view, s));
  EXPECT_EQ(s, "untouched");
  EXPECT_FALSE(value.getInt(i));
  EXPECT_FALSE(value.getDouble(d));
  EXPECT_TRUE(value.getBool(b));
  EXPECT_TRUE(b);
  NPObject* o = nullptr;
  ASSERT_TRUE(value.getObjectPtr(&o));
  EXPECT_EQ(o, page.get());
  EXPECT_EQ(page.refCount(), 3u) << "getObjectPtr adds a reference";
  // The caller owns the reference that getObjectPtr added. Without this release the count would
  // stay at 3 and the object would outlive its holders.
  NPN_ReleaseObject(o);
}

// A plain cast would turn -1 into 4294967295 and INT_MIN into 2147483648, so negative numbers have
// to be refused before the conversion to unsigned.
TEST_F(JsValueTest, UnsignedIntRefusesNegatives) {
  struct Case {
    int n;
    bool ok;
  };
  for (const Case& c : {Case{-1, false}, Case{INT_MIN, false}, Case{0, true}, Case{7, true}}) {
    SCOPED_TRACE(c.n);
    NPVariant v = intV(c.n);
    JsValue value(&v, JsValue::storage_copy);
    unsigned int u = 12345;
    EXPECT_EQ(value.getUnsignedInt(u), c.ok);
    EXPECT_EQ(u, c.ok ? static_cast<unsigned int>(c.n) : 12345u);
  }
}

// Where the getters return false, the conversion operators throw. The texts are compared letter by
// letter, so changing a message means changing it here as well.
TEST_F(JsValueTest, ConversionOperatorsThrowTheirTexts) {
  // A void value is refused as int, double and bool, but it has the text "undefined". The string
  // case therefore needs an object, which has no text.
  JsValue none;
  ObjectRef page = browser.newObject();
  JsValue object(page.get());
  struct Case {
    const char* name;
    std::function<void()> convert;
    std::string text;
  };
  const Case cases[] = {
      {"string", [&] { (void)static_cast<std::string>(object); },
       "Attempted to use a non-string JavaScript value as a string."},
      {"int", [&] { (void)static_cast<int>(none); },
       "Attempted to use a non-int Javascript value as an int."},
      {"double", [&] { (void)static_cast<double>(none); },
       "Attemted to use a non-double JavaScript value as a double."},
      {"bool", [&] { (void)static_cast<bool>(none); },
       "Attempted to use a non-boolean JavaScript value as a boolean."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.convert();
      // Reached when the conversion did not throw. ADD_FAILURE records the failure and lets the
      // loop go on with the next case.
      ADD_FAILURE() << "no exception";
    } catch (const JsValueException& e) {
      EXPECT_EQ(e.getMessage(), c.text);
    }
  }
  // The same operators return the converted value when the getter succeeds: the int 9 reads as 9
  // and as "9".
  NPVariant v = intV(9);
  JsValue nine(&v, JsValue::storage_copy);
  EXPECT_EQ(static_cast<int>(nine), 9);
  EXPECT_EQ(static_cast<std::string>(nine), "9");
}

// ---- storage and sharing

TEST_F(JsValueTest, SharedStringIsReleasedOnceWhenTheLastCopyGoesInAnyOrder) {
  // next_permutation visits each of the 24 orders only when it starts from the sorted one. The
  // values are built anew for each order, since the previous round destroyed them.
  std::vector<int> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    // Counted before the string is made, so the shared characters show up as exactly one block
    // more.
    const size_t blocks = browser.liveBlocks();
    std::vector<std::unique_ptr<JsValue>> values;
    // Four holders of one string, each made differently: by adopting the variant, by copy
    // construction, by assignment over an empty value, and by copying the assigned one. After the
    // adoption the heap variant belongs to the value, so the test must not delete it.
    values.emplace_back(new JsValue(heapString("shared"), JsValue::storage_adopt));
    values.emplace_back(new JsValue(*values[0]));
    values.emplace_back(new JsValue());
    *values[2] = *values[1];
    values.emplace_back(new JsValue(*values[2]));
    for (const auto& v : values)
      EXPECT_EQ(v->variant().value.stringValue.UTF8Characters,
                values[0]->variant().value.stringValue.UTF8Characters)
          << "copies share the string";
    // Still a single extra block for four values: copying adds a holder, not a buffer.
    EXPECT_EQ(browser.liveBlocks(), blocks + 1);
    for (size_t k = 0; k < order.size(); ++k) {
      values[static_cast<size_t>(order[k])].reset();
      // With four holders, the block must survive the first three resets (k = 0, 1, 2) and be gone
      // after the fourth. An early release would show as a lower count, a missing one as a higher
      // count at the end.
      EXPECT_EQ(browser.liveBlocks(), k + 1 < order.size() ? blocks + 1 : blocks);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // Checked after the last round, so it covers the releases of all the orders together.
  EXPECT_EQ(browser.violations(), 0) << "released exactly once";
}

// With storage_reference the values borrow the characters, and so do their copies. The creator
// keeps ownership and must keep the string alive longer than they live.
TEST_F(JsValueTest, ReferencedStringIsNeverReleasedByItsValues) {
  NPVariant* v = heapString("kept");
  // Counted after the string is made, unlike in the sharing test, so the number must be the same
  // once the three values are gone.
  const size_t blocks = browser.liveBlocks();
  {
    JsValue a(v, JsValue::storage_reference);
    JsValue b(a);
    JsValue c;
    c = b;
    EXPECT_EQ(c.variant().value.stringValue.UTF8Characters, v->value.stringValue.UTF8Characters);
  }
  EXPECT_EQ(browser.liveBlocks(), blocks);
  EXPECT_EQ(v->type, NPVariantType_String);
  // The test still owns both allocations: the characters go back to the browser first, then the
  // variant is deleted. In the other order the release would read freed memory.
  NPN_ReleaseVariantValue(v);
  delete v;
}

// storage_copy gives the value a buffer of its own, which it frees itself, while the source
// variant stays with the caller.
TEST_F(JsValueTest, CopiedStringIsIndependentOfItsSource) {
  NPVariant* v = heapString("source");
  const size_t blocks = browser.liveBlocks();
  {
    JsValue a(v, JsValue::storage_copy);
    EXPECT_NE(a.variant().value.stringValue.UTF8Characters, v->value.stringValue.UTF8Characters);
    // The source is already in the count, so the one extra block is the value's copy.
    EXPECT_EQ(browser.liveBlocks(), blocks + 1);
  }
  EXPECT_EQ(browser.liveBlocks(), blocks);
  NPN_ReleaseVariantValue(v);
  delete v;
}

TEST_F(JsValueTest, AdoptedObjectKeepsTheVariantsReference) {
  ObjectRef page = browser.newObject();
  NPVariant* v = new NPVariant;
  v->type = NPVariantType_Object;
  // The variant needs a reference of its own, because adopting it hands that reference over. The
  // count is now 2: one for page and one for the variant.
  v->value.objectValue = NPN_RetainObject(page.get());
  {
    JsValue a(v, JsValue::storage_adopt);  // the heap variant is released and deleted
    // Still 2, since the variant's reference has passed to the value. A count of 3 would mean a
    // leaked reference, and 1 would leave the value without one. v must not be used or deleted
    // from here on.
    EXPECT_EQ(page.refCount(), 2u);
    JsValue b(a);
    EXPECT_EQ(page.refCount(), 3u) << "one reference per inline copy";
  }
  // Both values have dropped their references, which leaves the one held by page.
  EXPECT_EQ(page.refCount(), 1u);
}

// Covers assignment to itself, and how the instance follows a value through copying and is
// replaced by assignment.
TEST_F(JsValueTest, AssignmentToItselfAndClearing) {
  JsValue a("text");
  JsValue& same = a;
  // Source and target share one string here. An assignment that dropped its old string before
  // taking the new one would lose the text.
  a = same;
  std::string s;
  ASSERT_TRUE(a.getString(s));
  EXPECT_EQ(s, "text");
  a.setInstance(inst.npp());
  JsValue b(a);
  EXPECT_EQ(b.getInstance(), inst.npp()) << "a copy takes the instance";
  NPVariant n = intV(1);
  // The temporary was made from a bare variant and has no instance, so the assignment must replace
  // b's instance with null instead of keeping the old one.
  b = JsValue(&n, JsValue::storage_copy);
  EXPECT_EQ(b.getInstance(), nullptr) << "assigning a variant resets the instance";
  EXPECT_TRUE(JsValue().isEmptyValue());
  EXPECT_TRUE(JsValue::null().isNull());
  EXPECT_EQ(JsValue().getInstance(), nullptr);
}

// Each maker is checked by reading the value back through the matching getter. The string has a
// NUL in the middle, so a maker that measured it as a C string would return "a" instead of three
// bytes.
TEST_F(JsValueTest, ValuesMadeForThePage) {
  std::string s;
  ASSERT_TRUE(JsValue::fromString(std::string("a\0b", 3)).getString(s));
  EXPECT_EQ(s, std::string("a\0b", 3));
  int i = 0;
  ASSERT_TRUE(JsValue::fromInt(-3).getInt(i));
  EXPECT_EQ(i, -3);
  bool b = false;
  ASSERT_TRUE(JsValue::fromBool(true).getBool(b));
  EXPECT_TRUE(b);
  double d = 0;
  ASSERT_TRUE(JsValue::fromDouble(0.5).getDouble(d));
  EXPECT_EQ(d, 0.5);
}

// ---- calls into the page

TEST_F(JsValueTest, CallsAPageFunctionAndReturnsItsResult) {
  ObjectRef page = browser.newObject();
  // The function returns the page's own object, so comparing the result with page shows that an
  // object passes through the plug-in with its identity kept.
  ObjectRef f = browser.newFunction([&](const std::vector<Value>&) { return Value(page); });
  CallResult r = browser.invoke(obj, "callBack", {f});
  EXPECT_FALSE(r.threw()) << r;
  EXPECT_EQ(r.value, Value(page));
  ASSERT_EQ(browser.callsOf(f).size(), 1u);
  // These arguments come from the plug-in's side of callBack: an int, a string and null, in this
  // order.
  EXPECT_EQ(browser.callsOf(f)[0], (std::vector<Value>{1, "two", Value::null()}));
}

TEST_F(JsValueTest, CallsAMethodOfAPageObject) {
  ObjectRef target = browser.newObject();
  ObjectRef f = browser.newFunction([](const std::vector<Value>& args) {
    return Value(args.at(0).asString() + "!");
  });
  // The function becomes a property of target, so the plug-in reaches it by name. "hey" goes in as
  // the argument and comes back as "hey!".
  ASSERT_TRUE(browser.setProperty(target, "shout", Value(f)).ok);
  CallResult r = browser.invoke(obj, "callMethodOf", {target, "shout", "hey"});
  EXPECT_EQ(r.value, Value("hey!")) << r;
  // A method that does not exist fails with the same text as a call that the browser refuses.
  r = browser.invoke(obj, "callMethodOf", {target, "missing", "hey"});
  EXPECT_EQ(r.exception(),
            "Error attempting to call JavaScript object - possibly it is not a function.");
}

TEST_F(JsValueTest, FailedCallThrowsAndLeaksNothing) {
  ObjectRef f = browser.newFunction([](const std::vector<Value>&) { return Value("result"); });
  // Makes the browser refuse the next InvokeDefault, so the function is sound but the call to it
  // fails.
  browser.failCalls(testbrowser::Api::InvokeDefault, 1);
  // Counted after the function exists, so a difference after the call can come only from the call
  // itself.
  const size_t blocks = browser.liveBlocks();
  CallResult r = browser.invoke(obj, "callBack", {f});
  EXPECT_EQ(r.exception(),
            "Error attempting to call JavaScript object - possibly it is not a function.");
  EXPECT_EQ(browser.liveBlocks(), blocks);
}

// The call without copies: the page gets the arguments, a result that holds memory (a string,
// an object) is released, and a failed call throws as call does, leaving nothing behind.
TEST_F(JsValueTest, CallDroppingResultReleasesTheResultAndThrowsOnFailure) {
  ObjectRef page = browser.newObject();
  // A string holds memory, an object holds a reference, and a void value holds neither, so
  // dropping it must work with nothing to release.
  const Value results[] = {Value("result"), Value(page), Value()};
  for (const Value& result : results) {
    SCOPED_TRACE(result);
    // A new function for each result starts with an empty call record, so the count of one below
    // belongs to this round. It refers to the loop's result, which lives until the end of the
    // round.
    ObjectRef f = browser.newFunction([&](const std::vector<Value>&) { return result; });
    const size_t blocks = browser.liveBlocks();
    CallResult r = browser.invoke(obj, "callBackDropping", {f});
    // The true is callBackDropping's own answer. The page function's result must not appear here.
    EXPECT_EQ(r.value, Value(true)) << r;
    ASSERT_EQ(browser.callsOf(f).size(), 1u);
    EXPECT_EQ(browser.callsOf(f)[0], (std::vector<Value>{1, "two"}));
    EXPECT_EQ(browser.liveBlocks(), blocks);
  }
  ObjectRef f = browser.newFunction([](const std::vector<Value>&) { return Value("result"); });
  browser.failCalls(testbrowser::Api::InvokeDefault, 1);
  const size_t blocks = browser.liveBlocks();
  CallResult r = browser.invoke(obj, "callBackDropping", {f});
  EXPECT_EQ(r.exception(),
            "Error attempting to call JavaScript object - possibly it is not a function.");
  EXPECT_EQ(browser.liveBlocks(), blocks);
  // A value that is no object gets a text of its own, different from that of a call that was tried
  // and failed.
  r = browser.invoke(obj, "callBackDropping", {"not a function"});
  EXPECT_EQ(r.exception(), "Attempt to call a JavaScript value that is not a function.");
}

TEST_F(JsValueTest, CallResultsCarryNoInstance) {
  ObjectRef page = browser.newObject();
  ObjectRef f = browser.newFunction([&](const std::vector<Value>&) { return Value(page); });
  CallResult r = browser.invoke(obj, "resultHasNoInstance", {f});
  // The message goes on with a source file and line, so only its start is compared.
  EXPECT_THAT(r.exception(), ::testing::StartsWith("Internal error in "));
}

TEST_F(JsValueTest, ArraysMadeInThePage) {
  CallResult r = browser.invoke(obj, "makeArray");
  ASSERT_TRUE(r.value.isObject()) << r;
  EXPECT_EQ(browser.arrayElements(r.value.asObject()), (std::vector<Value>{1, "x"}));
  EXPECT_EQ(browser.invoke(obj, "lengthOf", {r.value}).value, Value(2));
  EXPECT_EQ(browser.invoke(obj, "elementOf", {r.value, 1}).value, Value("x"));
  // An index past the end is no error: the page answers with undefined, which arrives as a void
  // value.
  EXPECT_EQ(browser.invoke(obj, "elementOf", {r.value, 5}).value, Value());

  // The array is made through the page's window, so a refused window lookup gives null instead of
  // an exception.
  browser.failCalls(testbrowser::Api::GetValue, 1);
  EXPECT_EQ(browser.invoke(obj, "makeArray").value, Value::null()) << "no window: no array";
}

TEST_F(JsValueTest, PropertyAndElementErrors) {
  ObjectRef page = browser.newObject();
  ASSERT_TRUE(browser.setProperty(page, "name", Value("value")).ok);
  // args are passed to the plug-in method, and arrange runs just before the call to set up a
  // browser failure if the case needs one.
  struct Case {
    const char* method;
    std::vector<Value> args;
    std::function<void()> arrange;
    std::string text;  // "" = no exception, then `value`
    Value value;
  };
  const auto none = [] {};
  // Fails one GetProperty, which tells a refused lookup apart from a property that is merely
  // absent.
  const auto failGet = [&] { browser.failCalls(testbrowser::Api::GetProperty, 1); };
  // An absent property reads as void without an exception, while a refused lookup throws. The
  // plain page object has no length, so lengthOf without a failure gets void and reports that it
  // is not an integer; with the failure it reports the lookup instead. Text, bool and int
  // arguments are refused because they are not objects.
  const Case cases[] = {
      {"propertyOf", {page, "name"}, none, "", Value("value")},
      {"propertyOf", {page, "absent"}, none, "", Value()},
      {"propertyOf", {true, "name"}, none,
       "Attempt to get a properrt from a JavaScript value that is not an object.", Value()},
      {"propertyOf", {page, "name"}, failGet,
       "Error attempting to get property from JavaScript object - property may not exist.",
       Value()},
      {"lengthOf", {"text"}, none,
       "Attempted to use getLength() on a JavaScript value that is not an array.", Value()},
      {"lengthOf", {page}, failGet,
       "Attempted to use getLength() on a JavaScript value that is not an array or failed to "
       "retrieve length property.",
       Value()},
      {"lengthOf", {page}, none,
       "Used getLength() to retrieve the length property of a JavaScript object, but the value "
       "of the property was not an integer.",
       Value()},
      {"elementOf", {5, 0}, none,
       "Attempted to use an index on a JavaScript value that is not an array.", Value()},
      {"elementOf", {page, 0}, failGet,
       "Error retrieving JavaScript array element (possibly value is not an array or there is "
       "no item with that index).",
       Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(c.args));
    c.arrange();
    CallResult r = browser.invoke(obj, c.method, c.args);
    // Drops a failure that the call did not use up, which would otherwise hit a later case.
    browser.clearFailures();
    EXPECT_EQ(r.exception(), c.text);
    if (c.text.empty()) {
      EXPECT_EQ(r.value, c.value);
    }
  }
  CallResult r = browser.invoke(obj, "propertyNoInstance", {page});
  EXPECT_THAT(r.exception(), ::testing::StartsWith("Internal error in "));
}

// Needs a browser with different options from the fixture's, so it builds its own. The length 3
// arrives as a double. getInt would accept that, as the conversion table shows, but getLength
// insists on the int type.
TEST(JsValueArrays, LengthGivenAsADoubleIsNotAnInteger) {
  testbrowser::Options options = testsupport::linkedOptions();
  options.numbersAsDouble = true;
  testbrowser::Browser browser(options);
  // The object references are declared after the browser, so they are released before it is
  // destroyed.
  testbrowser::Instance& inst = browser.createInstance();
  ObjectRef obj = inst.scriptableObject();
  ObjectRef array = browser.newArray({1, 2, 3});
  EXPECT_EQ(browser.invoke(obj, "lengthOf", {array}).exception(),
            "Used getLength() to retrieve the length property of a JavaScript object, but the "
            "value of the property was not an integer.");
}

TEST_F(JsValueTest, WindowObject) {
  CallResult r = browser.invoke(obj, "window");
  EXPECT_EQ(r.value, Value(inst.window()));
  // A refused lookup of the window gives the page null, not an exception.
  browser.failCalls(testbrowser::Api::GetValue, 1);
  EXPECT_EQ(browser.invoke(obj, "window").value, Value::null());
}

// Without a window, NewArray logs with its source position and the window helper writes a plain
// line; neither throws.
TEST_F(JsValueTest, UnreachableWindowIsLogged) {
  // mkdtemp writes the final name over the XXXXXX, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/jsvalue-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/plugin.log";
  ASSERT_TRUE(dlog.open(path));
  // Each armed failure covers one lookup, so it is set again before the second call.
  browser.failCalls(testbrowser::Api::GetValue, 1);
  EXPECT_EQ(browser.invoke(obj, "makeArray").value, Value::null());
  browser.failCalls(testbrowser::Api::GetValue, 1);
  EXPECT_EQ(browser.invoke(obj, "window").value, Value::null());
  // Closed before the file is read, so that both lines are complete in it.
  EXPECT_TRUE(dlog.close());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is already in memory, so the directory goes before the checks below, and a failed
  // check leaves nothing in /tmp.
  std::filesystem::remove_all(dir);

  const size_t array = text.find("plugin/JavaScriptInterface_NPAPI.cpp, NewArray (");
  ASSERT_NE(array, std::string::npos) << text;
  // Both searches start at the NewArray entry. Equal positions mean that the error text follows
  // directly after the first "): ", the end of the source position, with nothing in between.
  EXPECT_EQ(text.find("): NPN_GetValue(..., NPNVWindowNPObject, ...) returned error 0x1\n", array),
            text.find("): ", array))
      << "the line's message is the error with its code: " << text;
  EXPECT_NE(text.find("] Failed in NPN_GetValue(..., NPNVWindowNPObject, ...\n"),
            std::string::npos)
      << text;
  // One line per failed lookup: two failures, two line ends, and nothing else logged.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(JsValueTest, JsCallMethodWithoutInstanceIsAnInternalError) {
  std::vector<JsValue> args;
  try {
    // JsCallMethod returns a heap value that the caller owns. The delete would free it if the call
    // returned, but without an instance it must throw first.
    delete JsCallMethod(nullptr, obj.get(), "echo", args);
    ADD_FAILURE() << "no exception";
  } catch (const JsInternalErrorException& e) {
    // The line number is matched by a pattern, so edits that move code in that source file do not
    // break the test.
    EXPECT_THAT(e.getMessage(), ::testing::MatchesRegex(
                                    "Internal error in .*JavaScriptInterface_NPAPI\\.cpp, "
                                    "line [0-9]+\\."));
  }
}

TEST_F(JsValueTest, ExceptionTexts) {
  EXPECT_EQ(JsInternalErrorException("a.cpp", 12).getMessage(), "Internal error in a.cpp, line 12.");
  EXPECT_EQ(JsValueInternalErrorException("b.cpp", 3).getMessage(),
            "Internal error in b.cpp, line 3.");
  // Passed as an argument to "%s", the 10000 characters go through the formatting step, where a
  // fixed buffer would cut them short.
  const std::string longText(10000, 'y');
  EXPECT_EQ(JsException("%s", longText.c_str()).getMessage(), longText) << "no length limit";
}

// ---- the page address

TEST_F(JsValueTest, PageUrlFromTheWindowsLocation) {
  ObjectRef numberLocation = browser.newObject();
  ASSERT_TRUE(browser.setProperty(numberLocation, "href", Value(5)).ok);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    std::string url;
  };
  const Case cases[] = {
      {"page address", [] {}, true, "http://127.0.0.1:8080/index.html"},
      {"address with a NUL",
       [&] {
         (void)browser.setProperty(inst.location(), "href",
                                   Value(std::string("http://a/\0b", 11)));
       },
       true, std::string("http://a/\0b", 11)},
      {"href not a string",
       [&] { (void)browser.setProperty(inst.location(), "href", Value(5)); }, false, ""},
      {"href missing", [&] { (void)browser.setProperty(inst.window(), "location",
                                                       Value(browser.newObject())); },
       false, ""},
      {"location not an object",
       [&] { (void)browser.setProperty(inst.window(), "location", Value("http://x/")); }, false,
       ""},
      {"no window", [&] { browser.failCalls(testbrowser::Api::GetValue, 1); }, false, ""},
      {"location refused", [&] { browser.failCalls(testbrowser::Api::GetProperty, 1); }, false,
       ""},
      {"href refused", [&] { browser.failCalls(testbrowser::Api::GetProperty, 1, 1); }, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A failed lookup must leave the caller's string as it was, and an empty start value could not
    // show the difference from one that was cleared.
    std::string url = "unchanged";
    EXPECT_EQ(npapiutil::getPageUrlFromInstance(inst.npp(), url), c.ok);
    EXPECT_EQ(url, c.ok ? c.url : "unchanged");
    // The cases change the one page they share, so it is put back after each. Unused failures go
    // first, then location, which two cases replace, and then the href on the restored location.
    browser.clearFailures();
    (void)browser.setProperty(inst.window(), "location", Value(inst.location()));
    (void)browser.setProperty(inst.location(), "href", Value("http://127.0.0.1:8080/index.html"));
  }
}
