// One scripted call as the dispatch hands it to a method.
//
// Threads: made by the dispatch on the browser's main thread and used only during the call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "JsValue.h"
#include "npapi_abi.h"

// One scripted call: the called object, the browser's arguments and result slot, and the
// parameters (strings referring into the browser's argument array, valid only during the call).
class JsCallInfo {
 public:
  JsCallInfo(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
             NPVariant* result);
  JsCallInfo(const JsCallInfo&) = delete;
  JsCallInfo& operator=(const JsCallInfo&) = delete;

  int getParamCount() const { return static_cast<int>(argCount_); }
  // A copy of parameter i; out of range throws JsValueException.
  JsValue getParam(int i) const;
  // Parameter i when it is a string, viewed where the browser keeps it (valid during the
  // call); false for another type or out of range, which getParam then reads.
  [[nodiscard]] bool stringArg(int i, std::string_view& view) const;
  // Parameter i when it is an Int32 of at least 0; false otherwise (getParam then reads it).
  [[nodiscard]] bool unsignedIntArg(int i, unsigned int& out) const;

  // All of these do nothing when the result slot is null, and release any earlier result.
  void setReturnValue(bool value);
  void setReturnValue(int value);
  void setReturnValue(const std::string& value);  // up to the first NUL
  void setReturnValue(NPObject* object);           // retained once for the result
  // copy: deep copy. Otherwise the result takes v's bytes and ownership of its string/object.
  void setReturnValue(NPVariant& v, bool copy);
  void setReturnValue(JsValue& value);
  void setReturnValueNull();
  void setException(const std::string& message);

  NPObject* getObject() const { return object_; }
  NPP getInstance() const { return npp_; }
  // The browser's own argument array, valid during the call.
  const NPVariant* getArgs() const { return args_; }
  uint32_t getArgCount() const { return argCount_; }

 private:
  void releaseResult();
  int argType(int i) const;  // as the browser wrote it; i in range

  NPP npp_;
  NPObject* object_;
  const NPVariant* args_;
  uint32_t argCount_;
  NPVariant* result_;
  mutable std::vector<JsValue> params_;  // made at the first getParam
};
