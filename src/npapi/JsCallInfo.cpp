#include "JsCallInfo.h"

#include <cstring>
#include <string>
#include <string_view>

#include "formattstring.h"
#include "npn.h"

JsCallInfo::JsCallInfo(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
                       NPVariant* result)
    : npp_(npp), object_(object), args_(args), argCount_(argCount), result_(result) {}

bool JsCallInfo::unsignedIntArg(int i, unsigned int& out) const {
  if (i < 0 || i >= getParamCount() || argType(i) != NPVariantType_Int32) return false;
  if (args_[i].value.intValue < 0) return false;
  out = static_cast<unsigned int>(args_[i].value.intValue);
  return true;
}

JsValue JsCallInfo::getParam(int i) const {
  if (i < 0 || i >= getParamCount()) {
    std::string text;
    formattstringA(text, "Attempt to access nonexistent parameter %d.", i);
    throw JsValueException(text);
  }
  if (params_.size() != argCount_) {
    // Made at the first use: a method that reads the browser's arguments itself needs none.
    params_.clear();
    params_.reserve(argCount_);
    for (uint32_t n = 0; n < argCount_; ++n) {
      // The browser's argument array outlives the call; strings are referred to, not copied.
      params_.emplace_back(const_cast<NPVariant*>(&args_[n]), JsValue::storage_reference, npp_);
    }
  }
  return params_[static_cast<size_t>(i)];
}

int JsCallInfo::argType(int i) const {
  // A value outside the enumeration must not be loaded as one.
  int32_t type = 0;
  static_assert(sizeof(args_[i].type) == sizeof(type), "variant type field");
  memcpy(&type, &args_[i].type, sizeof(type));
  return type;
}

bool JsCallInfo::stringArg(int i, std::string_view& view) const {
  if (i < 0 || i >= getParamCount() || argType(i) != NPVariantType_String) return false;
  const NPString& s = args_[i].value.stringValue;
  view = s.UTF8Characters == nullptr ? std::string_view()
                                     : std::string_view(s.UTF8Characters, s.UTF8Length);
  return true;
}

void JsCallInfo::releaseResult() {
  JsReleaseHeld(result_);
  result_->type = NPVariantType_Void;
  result_->value.objectValue = nullptr;
}

void JsCallInfo::setReturnValue(bool value) {
  if (result_ == nullptr) return;
  releaseResult();
  result_->type = NPVariantType_Bool;
  result_->value.boolValue = value;
}

void JsCallInfo::setReturnValue(int value) {
  if (result_ == nullptr) return;
  releaseResult();
  result_->type = NPVariantType_Int32;
  result_->value.intValue = value;
}

void JsCallInfo::setReturnValue(const std::string& value) {
  if (result_ == nullptr) return;
  NPVariant text;
  text.type = NPVariantType_String;
  text.value.stringValue.UTF8Characters = value.c_str();
  text.value.stringValue.UTF8Length = static_cast<uint32_t>(strlen(value.c_str()));
  JsVariantCopy(result_, &text);  // Void when the copy cannot be had
}

void JsCallInfo::setReturnValue(NPObject* object) {
  if (result_ == nullptr) return;
  releaseResult();
  result_->type = NPVariantType_Object;
  result_->value.objectValue = NPN_RetainObject(object);
}

void JsCallInfo::setReturnValue(NPVariant& v, bool copy) {
  if (result_ == nullptr) return;
  if (copy) {
    JsVariantCopy(result_, &v);
    return;
  }
  releaseResult();
  *result_ = v;
}

void JsCallInfo::setReturnValue(JsValue& value) {
  if (result_ == nullptr) return;
  JsVariantCopy(result_, &value.variant());
}

void JsCallInfo::setReturnValueNull() {
  if (result_ == nullptr) return;
  releaseResult();
  result_->type = NPVariantType_Null;
  result_->value.objectValue = nullptr;
}

void JsCallInfo::setException(const std::string& message) {
  NPN_SetException(object_, message.c_str());
}
