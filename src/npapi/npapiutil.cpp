#include "npapiutil.h"

#include "JavaScriptInterface_NPAPI.h"
#include "npn.h"

npapiutil::ObjectHolder::~ObjectHolder() {
  if (object_ != nullptr) NPN_ReleaseObject(object_);
}

namespace {

using npapiutil::ObjectHolder;

// Reads obj[name] into out; true when the browser gave a value of the wanted type.
[[nodiscard]] bool getTypedProperty(NPP npp, NPObject* obj, const char* name, NPVariantType type,
                                    AutoJsVariant& out) {
  if (!NPN_GetProperty(npp, obj, NPN_GetStringIdentifier(name), &out)) return false;
  return out.type == type;
}

}  // namespace

namespace npapiutil {

bool getPageUrlFromInstance(NPP npp, std::string& url) {
  ObjectHolder window;
  if (NPN_GetValue(npp, NPNVWindowNPObject, window.out()) != NPERR_NO_ERROR) return false;
  if (window.get() == nullptr) return false;
  AutoJsVariant location;
  if (!getTypedProperty(npp, window.get(), "location", NPVariantType_Object, location))
    return false;
  AutoJsVariant href;
  if (!getTypedProperty(npp, location.value.objectValue, "href", NPVariantType_String, href))
    return false;
  const NPString& text = href.value.stringValue;
  url.assign(text.UTF8Characters, text.UTF8Length);
  return true;
}

}  // namespace npapiutil
