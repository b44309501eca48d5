// Page helpers for code running on the browser's main thread.
#pragma once

#include <string>

#include "npapi_abi.h"

namespace npapiutil {

// An object reference from the browser (an NPN_GetValue or NPN_GetProperty result), released
// when the holder goes. Main thread only.
class ObjectHolder {
 public:
  ObjectHolder() = default;
  ~ObjectHolder();
  ObjectHolder(const ObjectHolder&) = delete;
  ObjectHolder& operator=(const ObjectHolder&) = delete;
  NPObject** out() { return &object_; }
  NPObject* get() const { return object_; }

 private:
  NPObject* object_ = nullptr;
};

// The address of the page holding the instance (window.location.href). On failure returns
// false and leaves url unchanged.
[[nodiscard]] bool getPageUrlFromInstance(NPP npp, std::string& url);
}  // namespace npapiutil
