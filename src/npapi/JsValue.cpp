#include "JsValue.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "Log.h"
#include "npn.h"

AutoJsVariant::AutoJsVariant() : NPVariant() { type = NPVariantType_Void; }

AutoJsVariant::~AutoJsVariant() { NPN_ReleaseVariantValue(this); }

namespace {

void setVoid(NPVariant* v) {
  v->type = NPVariantType_Void;
  v->value.objectValue = nullptr;
}

[[nodiscard]] bool copyString(NPVariant* dst, const NPString& src) {
  char* chars = static_cast<char*>(NPN_MemAlloc(src.UTF8Length + 1));
  if (chars == nullptr) return false;
  if (src.UTF8Length > 0) memcpy(chars, src.UTF8Characters, src.UTF8Length);
  chars[src.UTF8Length] = '\0';
  dst->type = NPVariantType_String;
  dst->value.stringValue.UTF8Characters = chars;
  dst->value.stringValue.UTF8Length = src.UTF8Length;
  return true;
}

// The variant whose string is empty: length 0 or a first byte of NUL.
bool isEmptyString(const NPString& s) {
  return s.UTF8Length == 0 || s.UTF8Characters == nullptr || s.UTF8Characters[0] == '\0';
}

std::string stringBytes(const NPString& s) {
  if (s.UTF8Characters == nullptr) return std::string();
  return std::string(s.UTF8Characters, s.UTF8Length);
}

// The type as the browser wrote it: a value outside the enumeration must not be loaded as one.
int rawType(const NPVariant& v) {
  int32_t raw = 0;
  static_assert(sizeof(v.type) == sizeof(raw), "variant type field");
  memcpy(&raw, &v.type, sizeof(raw));
  return raw;
}

}  // namespace

void JsReleaseHeld(NPVariant* variant) {
  const int type = rawType(*variant);
  if (type == NPVariantType_String || type == NPVariantType_Object) {
    NPN_ReleaseVariantValue(variant);
  }
}

void JsVariantCopy(NPVariant* dst, const NPVariant* src) {
  if (dst == src) return;  // releasing first would destroy the source
  JsReleaseHeld(dst);
  setVoid(dst);
  switch (rawType(*src)) {
    case NPVariantType_Void:
    case NPVariantType_Null:
      dst->type = src->type;
      return;
    case NPVariantType_Bool:
      dst->type = NPVariantType_Bool;
      dst->value.boolValue = src->value.boolValue ? 1 : 0;
      return;
    case NPVariantType_Int32:
      dst->type = NPVariantType_Int32;
      dst->value.intValue = src->value.intValue;
      return;
    case NPVariantType_Double:
      dst->type = NPVariantType_Double;
      dst->value.doubleValue = src->value.doubleValue;
      return;
    case NPVariantType_String:
      if (!copyString(dst, src->value.stringValue)) setVoid(dst);
      return;
    case NPVariantType_Object:
      dst->type = NPVariantType_Object;
      dst->value.objectValue = NPN_RetainObject(src->value.objectValue);
      return;
  }
}

// ---- JsValue::VariantRef

AutoJsVariant JsValue::VariantRef::emptyVariant;

JsValue::VariantRef::VariantRef() : variant(&emptyVariant), refCount(1), owned(false) {}

JsValue::VariantRef::VariantRef(NPVariant* v, bool isOwned)
    : variant(v), refCount(1), owned(isOwned) {}

void JsValue::VariantRef::release() {
  if (--refCount > 0) return;
  if (owned) {
    NPN_ReleaseVariantValue(variant);
    setVoid(variant);
    delete variant;
  }
  delete this;
}

// ---- JsValue::Value

JsValue::Value::Value() : npp(nullptr), isRef_(false) { setVoid(&inline_); }

JsValue::Value::~Value() { clear(); }

JsValue::Value::Value(const Value& other) : Value() { assign(other); }

JsValue::Value& JsValue::Value::operator=(const Value& other) {
  assign(other);
  return *this;
}

bool JsValue::Value::isReferenceType(const NPVariant& variant) {
  return rawType(variant) == NPVariantType_String;
}

const NPVariant& JsValue::Value::get() const { return isRef_ ? *ref_->variant : inline_; }

void JsValue::Value::clear() {
  if (isRef_) {
    ref_->release();
  } else {
    JsReleaseHeld(&inline_);
  }
  npp = nullptr;
  isRef_ = false;
  setVoid(&inline_);
}

void JsValue::Value::assign(const Value& other) {
  if (&other == this) return;
  clear();
  npp = other.npp;
  if (other.isRef_) {
    ref_ = other.ref_;
    ref_->addRef();
    isRef_ = true;
    return;
  }
  JsVariantCopy(&inline_, &other.inline_);
}

void JsValue::Value::assign(NPVariant* variant, value_storage_t storage) {
  clear();
  if (!isReferenceType(*variant)) {
    JsVariantCopy(&inline_, variant);
    if (storage == storage_adopt) {
      NPN_ReleaseVariantValue(variant);
      delete variant;
    }
    return;
  }
  switch (storage) {
    case storage_copy: {
      std::unique_ptr<NPVariant> copy(new NPVariant);
      setVoid(copy.get());
      JsVariantCopy(copy.get(), variant);
      ref_ = new VariantRef(copy.release(), true);
      break;
    }
    case storage_adopt:
      ref_ = new VariantRef(variant, true);
      break;
    case storage_reference:
      ref_ = new VariantRef(variant, false);
      break;
  }
  isRef_ = true;
}

// ---- JsValue

JsValue::JsValue(NPObject* object) {
  NPVariant v;
  v.type = NPVariantType_Object;
  v.value.objectValue = object;
  value_.assign(&v, storage_copy);
}

JsValue::JsValue(const char* text) {
  NPVariant v;
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = text;
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(strlen(text));
  value_.assign(&v, storage_copy);
}

JsValue::JsValue(NPVariant* variant, value_storage_t storage, NPP npp) {
  value_.assign(variant, storage);
  value_.npp = npp;
}

JsValue JsValue::fromInt(int n) {
  NPVariant v;
  v.type = NPVariantType_Int32;
  v.value.intValue = n;
  return JsValue(&v, storage_copy);
}

JsValue JsValue::fromDouble(double d) {
  NPVariant v;
  v.type = NPVariantType_Double;
  v.value.doubleValue = d;
  return JsValue(&v, storage_copy);
}

JsValue JsValue::fromBool(bool b) {
  NPVariant v;
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
  return JsValue(&v, storage_copy);
}

JsValue JsValue::fromString(const std::string& text) {
  NPVariant v;
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = text.data();
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
  return JsValue(&v, storage_copy);
}

JsValue JsValue::null() {
  NPVariant v;
  v.type = NPVariantType_Null;
  v.value.objectValue = nullptr;
  return JsValue(&v, storage_copy);
}

bool JsValue::getString(std::string& out) const {
  const NPVariant& v = variant();
  switch (v.type) {
    case NPVariantType_Void:
      out = "undefined";
      return true;
    case NPVariantType_Null:
      out = "null";
      return true;
    case NPVariantType_Bool:
      out = v.value.boolValue ? "true" : "false";
      return true;
    case NPVariantType_Int32:
      out = std::to_string(v.value.intValue);
      return true;
    case NPVariantType_Double: {
      if (std::isnan(v.value.doubleValue)) {
        out = "NaN";
        return true;
      }
      std::ostringstream stream;
      stream << v.value.doubleValue;
      out = stream.str();
      return true;
    }
    case NPVariantType_String:
      out = stringBytes(v.value.stringValue);
      return true;
    default:
      return false;
  }
}

bool JsValue::getStringView(std::string_view& view, std::string& storage) const {
  const NPVariant& v = variant();
  if (v.type == NPVariantType_String) {
    const NPString& s = v.value.stringValue;
    view = s.UTF8Characters == nullptr ? std::string_view() : std::string_view(s.UTF8Characters, s.UTF8Length);
    return true;
  }
  if (!getString(storage)) {
    return false;
  }
  view = storage;
  return true;
}

namespace {

// A Double as the wanted number type: an int truncates toward zero and must fit; NaN is neither.
[[nodiscard]] bool fromDouble(double d, int& out) {
  if (std::isnan(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}

[[nodiscard]] bool fromDouble(double d, double& out) {
  if (std::isnan(d)) return false;
  out = d;
  return true;
}

template <class N>
[[nodiscard]] bool parseNumber(const NPString& s, N& out) {
  std::istringstream stream(stringBytes(s));
  N n;
  if (!(stream >> n)) return false;
  out = n;
  return true;
}

// The conversion getInt and getDouble share; only the Double case differs by type.
template <class N>
[[nodiscard]] bool toNumber(const NPVariant& v, N& out) {
  switch (v.type) {
    case NPVariantType_Null:
      out = 0;
      return true;
    case NPVariantType_Bool:
      out = v.value.boolValue ? 1 : 0;
      return true;
    case NPVariantType_Int32:
      out = v.value.intValue;
      return true;
    case NPVariantType_Double:
      return fromDouble(v.value.doubleValue, out);
    case NPVariantType_String:
      if (isEmptyString(v.value.stringValue)) {
        out = 0;
        return true;
      }
      return parseNumber(v.value.stringValue, out);
    default:
      return false;
  }
}

}  // namespace

bool JsValue::getInt(int& out) const { return toNumber(variant(), out); }

bool JsValue::getUnsignedInt(unsigned int& out) const {
  int n = 0;
  if (!getInt(n) || n < 0) return false;
  out = static_cast<unsigned int>(n);
  return true;
}

bool JsValue::getDouble(double& out) const { return toNumber(variant(), out); }

bool JsValue::getBool(bool& out) const {
  const NPVariant& v = variant();
  switch (v.type) {
    case NPVariantType_Null:
      out = false;
      return true;
    case NPVariantType_Bool:
      out = v.value.boolValue;
      return true;
    case NPVariantType_Int32:
      out = v.value.intValue != 0;
      return true;
    case NPVariantType_Double:
      out = v.value.doubleValue != 0.0;  // NaN compares unequal: true
      return true;
    case NPVariantType_String:
      out = !isEmptyString(v.value.stringValue);
      return true;
    case NPVariantType_Object:
      out = true;
      return true;
    default:
      return false;
  }
}

bool JsValue::getObjectPtr(NPObject** out) const {
  const NPVariant& v = variant();
  if (v.type != NPVariantType_Object) return false;
  *out = NPN_RetainObject(v.value.objectValue);
  return true;
}

JsValue::operator std::string() const {
  std::string s;
  if (!getString(s))
    throw JsValueException("Attempted to use a non-string JavaScript value as a string.");
  return s;
}

JsValue::operator int() const {
  int n = 0;
  if (!getInt(n)) throw JsValueException("Attempted to use a non-int Javascript value as an int.");
  return n;
}

JsValue::operator double() const {
  double d = 0;
  if (!getDouble(d))
    throw JsValueException("Attemted to use a non-double JavaScript value as a double.");
  return d;
}

JsValue::operator bool() const {
  bool b = false;
  if (!getBool(b))
    throw JsValueException("Attempted to use a non-boolean JavaScript value as a boolean.");
  return b;
}

void JsValue::shallowCopyVariant(NPVariant* out) const { *out = variant(); }

JsValue JsValue::callMethod(const std::string& name, std::vector<JsValue>& args) {
  if (!isObject()) throw JsValueException("Attempt to call a JavaScript value that is not a function.");
  NPVariant* result = JsCallMethod(getInstance(), variant().value.objectValue, name, args);
  return JsValue(result, storage_adopt);
}

JsValue JsValue::callMethod(const std::string& name) {
  std::vector<JsValue> args;
  return callMethod(name, args);
}

JsValue JsValue::callMethod(const std::string& name, JsValue& arg) {
  std::vector<JsValue> args(1, arg);
  return callMethod(name, args);
}

JsValue JsValue::call() { return callMethod(std::string()); }

JsValue JsValue::call(std::vector<JsValue>& args) { return callMethod(std::string(), args); }

namespace {

// A heap variant for the browser to write a result into, freed unless released to a JsValue.
struct ResultVariant {
  ResultVariant() : v(new NPVariant) { setVoid(v.get()); }
  ~ResultVariant() {
    if (v) NPN_ReleaseVariantValue(v.get());
  }
  std::unique_ptr<NPVariant> v;
};

}  // namespace

bool JsValue::getProperty(const std::string& name, JsValue& out) {
  if (!isObject())
    throw JsValueException(
        "Attempt to get a properrt from a JavaScript value that is not an object.");
  if (getInstance() == nullptr) throw JsValueInternalErrorException(__FILE__, __LINE__);
  ResultVariant result;
  if (!NPN_GetProperty(getInstance(), variant().value.objectValue,
                       NPN_GetStringIdentifier(name.c_str()), result.v.get()))
    throw JsValueException(
        "Error attempting to get property from JavaScript object - property may not exist.");
  NPP npp = getInstance();
  out.value_.assign(result.v.release(), storage_adopt);
  out.value_.npp = npp;
  return true;
}

int JsValue::getLength() {
  if (!isObject())
    throw JsValueException(
        "Attempted to use getLength() on a JavaScript value that is not an array.");
  if (getInstance() == nullptr) throw JsValueInternalErrorException(__FILE__, __LINE__);
  AutoJsVariant length;
  if (!NPN_GetProperty(getInstance(), variant().value.objectValue,
                       NPN_GetStringIdentifier("length"), &length))
    throw JsValueException(
        "Attempted to use getLength() on a JavaScript value that is not an array or failed to "
        "retrieve length property.");
  if (length.type != NPVariantType_Int32)
    throw JsValueException(
        "Used getLength() to retrieve the length property of a JavaScript object, but the value "
        "of the property was not an integer.");
  return length.value.intValue;
}

JsValue JsValue::operator[](int index) {
  if (!isObject())
    throw JsValueException("Attempted to use an index on a JavaScript value that is not an array.");
  if (getInstance() == nullptr) throw JsValueInternalErrorException(__FILE__, __LINE__);
  ResultVariant result;
  if (!NPN_GetProperty(getInstance(), variant().value.objectValue, NPN_GetIntIdentifier(index),
                       result.v.get()))
    throw JsValueException(
        "Error retrieving JavaScript array element (possibly value is not an array or there is no "
        "item with that index).");
  return JsValue(result.v.release(), storage_adopt);
}

JsValue JsValue::NewArray(NPP npp) {
  NPObject* window = nullptr;
  const NPError err = NPN_GetValue(npp, NPNVWindowNPObject, &window);
  if (err != NPERR_NO_ERROR || window == nullptr) {
    DLOG("NPN_GetValue(..., NPNVWindowNPObject, ...) returned error 0x%x", err);
    return JsValue();
  }
  JsValue windowValue(window);
  windowValue.setInstance(npp);
  NPN_ReleaseObject(window);
  JsValue array = windowValue.callMethod("Array");
  array.setInstance(npp);
  return array;
}

// ---- calls into the page

void JsValue::callDroppingResult(const NPVariant* argv, uint32_t count) {
  if (!isObject()) throw JsValueException("Attempt to call a JavaScript value that is not a function.");
  const NPP npp = getInstance();
  if (npp == nullptr) throw JsInternalErrorException(__FILE__, __LINE__);
  NPVariant result;
  setVoid(&result);
  const bool ok = NPN_InvokeDefault(npp, variant().value.objectValue, argv, count, &result);
  // Only a string or an object holds anything to give back (most page callbacks return void).
  JsReleaseHeld(&result);
  if (!ok) {
    throw JsValueException(
        "Error attempting to call JavaScript object - possibly it is not a function.");
  }
}

NPVariant* JsCallMethod(NPP npp, NPObject* object, const std::string& name,
                        std::vector<JsValue>& args) {
  if (npp == nullptr) throw JsInternalErrorException(__FILE__, __LINE__);
  std::vector<NPVariant> argv(args.size());
  for (size_t i = 0; i < args.size(); ++i) args[i].shallowCopyVariant(&argv[i]);
  ResultVariant result;
  const uint32_t count = static_cast<uint32_t>(argv.size());
  const bool ok =
      name.empty()
          ? NPN_InvokeDefault(npp, object, argv.data(), count, result.v.get())
          : NPN_Invoke(npp, object, NPN_GetStringIdentifier(name.c_str()), argv.data(), count,
                       result.v.get());
  if (!ok)
    throw JsValueException(
        "Error attempting to call JavaScript object - possibly it is not a function.");
  return result.v.release();
}

namespace jsutil {

JsValue getWindowObjFromInstance(NPP npp) {
  NPObject* window = nullptr;
  if (NPN_GetValue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr) {
    dlog.log("Failed in NPN_GetValue(..., NPNVWindowNPObject, ...");
    return JsValue();
  }
  JsValue value(window);
  value.setInstance(npp);
  NPN_ReleaseObject(window);
  return value;
}

}  // namespace jsutil
