// Script values: JsValue wraps one NPVariant and remembers the instance it belongs to, so it can
// call back into the page. Strings are shared between copies by a reference count; every other
// type is copied (objects retained once per copy).
//
// Threads: everything here is created, copied, used and destroyed on the browser's main thread.
// The reference counts are plain integers. A worker thread hands a result to the page by posting
// to the main thread (MainThreadPoster), and the posted task does the JsValue work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "JsException.h"
#include "npapi_abi.h"

// An NPVariant that releases itself (NPN_ReleaseVariantValue) when it goes. Starts as Void.
struct AutoJsVariant : NPVariant {
  AutoJsVariant();
  ~AutoJsVariant();
  AutoJsVariant(const AutoJsVariant&) = delete;
  AutoJsVariant& operator=(const AutoJsVariant&) = delete;
};

// Deep copy: releases dst, then copies src (strings into a new NPN_MemAlloc block, objects
// retained). An unknown type or a failed allocation leaves dst released and Void.
void JsVariantCopy(NPVariant* dst, const NPVariant* src);
// NPN_ReleaseVariantValue for a variant that holds something (a string or an object): the
// other types hold nothing, and a call into the browser for each would cost more than the test.
void JsReleaseHeld(NPVariant* variant);

class JsValue {
 public:
  // How assign takes a variant given by pointer (see the table at assign).
  enum value_storage_t { storage_copy = 0, storage_adopt = 1, storage_reference = 2 };

  // The shared holder of one string variant.
  struct VariantRef {
    VariantRef();                                 // the static empty variant, not owned
    VariantRef(NPVariant* variant, bool owned);
    VariantRef(const VariantRef&) = delete;
    VariantRef& operator=(const VariantRef&) = delete;

    void addRef() { ++refCount; }
    // At zero an owned variant is released, set to Void and deleted; the holder always goes.
    void release();

    NPVariant* variant;
    uint32_t refCount;
    bool owned;

    static AutoJsVariant emptyVariant;
  };

  class Value {
   public:
    Value();
    ~Value();
    Value(const Value& other);
    Value& operator=(const Value& other);

    // Copy: clears, takes other's instance, deep-copies an inline variant or shares its holder.
    void assign(const Value& other);
    // Clears (the instance becomes null), then takes the variant:
    //   storage_copy      deep copy; the given variant is untouched
    //   storage_adopt     a heap variant from `new`: strings are held as they are, other types
    //                     are copied and the given variant is released and deleted
    //   storage_reference strings are referred to (the variant must outlive every copy),
    //                     other types are copied
    void assign(NPVariant* variant, value_storage_t storage);
    void clear();

    static bool isReferenceType(const NPVariant& variant);
    const NPVariant& get() const;

    NPP npp;

   private:
    bool isRef_;
    union {
      NPVariant inline_;
      VariantRef* ref_;
    };
  };

  JsValue() = default;
  // An Object value holding its own reference.
  explicit JsValue(NPObject* object);
  // A String value owning its copy of the text.
  explicit JsValue(const char* text);
  // A value taking the variant by the given storage mode, with the given instance.
  JsValue(NPVariant* variant, value_storage_t storage, NPP npp = nullptr);

  // Values made here, to hand to the page; the instance is null.
  static JsValue fromInt(int n);
  static JsValue fromDouble(double d);
  static JsValue fromBool(bool b);
  static JsValue fromString(const std::string& text);  // all bytes, NULs included; owned copy
  static JsValue null();

  NPP getInstance() const { return value_.npp; }
  void setInstance(NPP npp) { value_.npp = npp; }
  const NPVariant& variant() const { return value_.get(); }
  NPVariantType type() const { return variant().type; }

  bool isEmptyValue() const { return type() == NPVariantType_Void; }
  bool isNull() const { return type() == NPVariantType_Null; }
  bool isString() const { return type() == NPVariantType_String; }
  bool isObject() const { return type() == NPVariantType_Object; }

  // Conversions: true means success and the output was written; on false it is untouched.
  [[nodiscard]] bool getString(std::string& out) const;
  // As getString, without copying a string's bytes: view points into this value's string
  // (valid while the value lives) or, for the other types, into storage.
  [[nodiscard]] bool getStringView(std::string_view& view, std::string& storage) const;
  [[nodiscard]] bool getInt(int& out) const;
  [[nodiscard]] bool getUnsignedInt(unsigned int& out) const;
  [[nodiscard]] bool getDouble(double& out) const;
  [[nodiscard]] bool getBool(bool& out) const;
  // Writes the object with one new reference, which the caller releases.
  [[nodiscard]] bool getObjectPtr(NPObject** out) const;

  // The same, throwing JsValueException on failure.
  explicit operator std::string() const;
  explicit operator int() const;
  explicit operator double() const;
  explicit operator bool() const;

  // Calls into the page. Need an Object with an instance; every failure throws. Results carry
  // no instance.
  JsValue callMethod(const std::string& name, std::vector<JsValue>& args);
  JsValue callMethod(const std::string& name);
  JsValue callMethod(const std::string& name, JsValue& arg);
  JsValue call();
  JsValue call(std::vector<JsValue>& args);
  // As call, with arguments the caller holds as variants for the call's length, and the result
  // dropped: nothing is copied or allocated on the way.
  void callDroppingResult(const NPVariant* argv, uint32_t count);
  // out receives the property with this value's instance; returns true (failures throw).
  bool getProperty(const std::string& name, JsValue& out);
  // The "length" property, which must be an Int32.
  int getLength();
  JsValue operator[](int index);

  // A new, empty page array (window.Array()) carrying npp; Void if the window can't be had.
  static JsValue NewArray(NPP npp);

  // Copies the variant's bytes into out, taking no reference.
  void shallowCopyVariant(NPVariant* out) const;

 private:
  Value value_;
};

// Calls obj.name(args), or obj(args) when name is empty. Returns a heap variant holding the
// result, which the caller takes over. Null npp throws JsInternalErrorException; a failed call
// throws JsValueException.
NPVariant* JsCallMethod(NPP npp, NPObject* object, const std::string& name,
                        std::vector<JsValue>& args);

namespace jsutil {
// The page's window, holding its own reference and carrying npp; Void if it can't be had.
JsValue getWindowObjFromInstance(NPP npp);
}  // namespace jsutil
