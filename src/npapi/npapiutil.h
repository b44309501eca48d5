// Page helpers for code running on the browser's main thread.
#pragma once

#include <string>
#include <string_view>

#include "JsValue.h"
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

// The names read for the page's address. The browser keeps an identifier for its whole life,
// so a reader that asks again and again looks them up once.
struct PageUrlNames {
  NPIdentifier location;
  NPIdentifier href;
  static PageUrlNames lookUp();
};

// The address of the page holding the instance (window.location.href), as the browser gives
// it: url points into holder, which keeps it until it goes. False when it cannot be read.
[[nodiscard]] bool readPageUrl(NPP npp, const PageUrlNames& names, AutoJsVariant& holder,
                               std::string_view& url);

// The address of the page holding the instance (window.location.href). On failure returns
// false and leaves url unchanged.
[[nodiscard]] bool getPageUrlFromInstance(NPP npp, std::string& url);
}  // namespace npapiutil
