#include "npapiutil.h"

#include "JsValue.h"
#include "npn.h"

npapiutil::ObjectHolder::~ObjectHolder() {
  if (object_ != nullptr) NPN_ReleaseObject(object_);
}

namespace {

using npapiutil::ObjectHolder;

// Reads obj[name] into out; true when the browser gave a value of the wanted type.
[[nodiscard]] bool getTypedProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariantType type,
                                    NPVariant& out) {
  if (!NPN_GetProperty(npp, obj, name, &out)) return false;
  return out.type == type;
}

}  // namespace

namespace npapiutil {

PageUrlNames PageUrlNames::lookUp() {
  return {NPN_GetStringIdentifier("location"), NPN_GetStringIdentifier("href")};
}

bool readPageUrl(NPP npp, const PageUrlNames& names, AutoJsVariant& holder,
                 std::string_view& url) {
  ObjectHolder window;
  if (NPN_GetValue(npp, NPNVWindowNPObject, window.out()) != NPERR_NO_ERROR) return false;
  // A successful call can still have left the holder at its initial null.
  if (window.get() == nullptr) return false;
  AutoJsVariant location;
  if (!getTypedProperty(npp, window.get(), names.location, NPVariantType_Object, location))
    return false;
  if (!getTypedProperty(npp, location.value.objectValue, names.href, NPVariantType_String, holder))
    return false;
  const NPString& text = holder.value.stringValue;
  // NPString text carries its length and need not end in NUL.
  url = std::string_view(text.UTF8Characters, text.UTF8Length);
  return true;
}

bool getPageUrlFromInstance(NPP npp, std::string& url) {
  AutoJsVariant href;
  std::string_view text;
  if (!readPageUrl(npp, PageUrlNames::lookUp(), href, text)) return false;
  // Copied while href lives, since text points into it.
  url.assign(text);
  return true;
}

}  // namespace npapiutil
