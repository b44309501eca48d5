#include "PageAccess.h"

#include <map>

#include "BuiltOrigins.h"
#include "Log.h"
#include "WebOrigin.h"
#include "JsValue.h"
#include "npapiutil.h"
#include "npn.h"

namespace {

const char kUnknownOrigin[] = "(unknown: the page's address cannot be read)";

// The live instances by handle. A handle is never read after NPP_Destroy (the browser frees
// it), so an object that outlives its instance finds no entry and is refused.
std::map<NPP, PageAccess*>& liveInstances() {
  static std::map<NPP, PageAccess*> instances;
  return instances;
}

using npapiutil::ObjectHolder;

enum class Embedding { TopOrForeign, FrameWithSource, FrameWithoutSource };

// How the page's window is embedded. A frame whose element the page can see (a parent of the
// same origin) must have been loaded from an address of that origin: a document written into
// an about:blank frame by its parent takes the parent's address (document.open), though its
// content never came from there. A window that is not a frame, or whose parent is of another
// origin (frameElement is null then), is judged by its address alone.
Embedding embeddingOf(NPP npp, std::string& source) {
  ObjectHolder window;
  if (NPN_GetValue(npp, NPNVWindowNPObject, window.out()) != NPERR_NO_ERROR ||
      window.get() == nullptr) {
    return Embedding::FrameWithoutSource;
  }
  AutoJsVariant element;
  if (!NPN_GetProperty(npp, window.get(), NPN_GetStringIdentifier("frameElement"), &element) ||
      element.type != NPVariantType_Object) {
    return Embedding::TopOrForeign;
  }
  AutoJsVariant src;
  if (!NPN_GetProperty(npp, element.value.objectValue, NPN_GetStringIdentifier("src"), &src) ||
      src.type != NPVariantType_String) {
    return Embedding::FrameWithoutSource;
  }
  source.assign(src.value.stringValue.UTF8Characters, src.value.stringValue.UTF8Length);
  return Embedding::FrameWithSource;
}

// Whether the frame's source address, if it is a frame of a same-origin parent, has the
// page's origin.
bool loadedFromItsOrigin(NPP npp, const weborigin::Origin& page) {
  std::string source;
  switch (embeddingOf(npp, source)) {
    case Embedding::TopOrForeign:
      return true;
    case Embedding::FrameWithoutSource:
      return false;
    case Embedding::FrameWithSource: {
      weborigin::Origin origin;
      return weborigin::parseUrl(source, origin) && origin == page;
    }
  }
  return false;
}

}  // namespace

const char PageAccess::kRefusal[] = "This page is not allowed to use the Plumo plug-in.";

PageAccess::PageAccess(NPP npp) : npp_(npp), urlNames_(npapiutil::PageUrlNames::lookUp()) {
  liveInstances()[npp] = this;
}

PageAccess::~PageAccess() {
  auto& instances = liveInstances();
  auto it = instances.find(npp_);
  if (it != instances.end() && it->second == this) instances.erase(it);
}

void PageAccess::decide() {
  if (weborigin::isDevelopmentBuild()) {
    DLOG("Development build: only pages from %s may use the plug-in.",
         weborigin::builtOrigins().text().c_str());
  }
  if (!weborigin::builtOriginsError().empty()) {
    DLOG("The allowed origins of this build are not valid (%s); no page may use the plug-in.",
         weborigin::builtOriginsError().c_str());
  }
  std::string url;
  if (!npapiutil::getPageUrlFromInstance(npp_, url)) {
    origin_ = kUnknownOrigin;
    refuse(origin_);
    return;
  }
  weborigin::Origin origin;
  if (!weborigin::builtOrigins().allowsUrl(url, origin)) {
    origin_ = weborigin::describe(url);
    refuse(origin_);
    return;
  }
  if (!loadedFromItsOrigin(npp_, origin)) {
    origin_ = origin.text() + " (a frame whose content was not loaded from it)";
    refuse(origin_);
    return;
  }
  allowed_ = true;
  origin_ = origin.text();
  admittedUrl_ = url;
}

bool PageAccess::admitsCall(CallCheck check) {
  if (!allowed_) {
    refuse(origin_);
    return false;
  }
  // The origin cannot have changed (see the class comment).
  if (check == CallCheck::verdict) return true;
  // Read where the browser put it: the usual answer, the address last admitted, costs a
  // compare and no copy.
  AutoJsVariant holder;
  std::string_view seen;
  if (!npapiutil::readPageUrl(npp_, urlNames_, holder, seen)) {
    refuse(kUnknownOrigin);
    return false;
  }
  if (seen == admittedUrl_) return true;
  const std::string url(seen);
  weborigin::Origin origin;
  if (!weborigin::parseUrl(url, origin) || origin.text() != origin_) {
    refuse(weborigin::describe(url));
    return false;
  }
  admittedUrl_ = url;
  return true;
}

void PageAccess::refuse(const std::string& origin) {
  if (origin == loggedRefusal_) return;
  loggedRefusal_ = origin;
  DLOG("Page origin %s is not allowed to use the plug-in; its calls are refused.",
       origin.c_str());
}

bool PageAccess::gate(NPP npp, CallCheck check, std::string& refusal) {
  const auto& instances = liveInstances();
  const auto it = instances.find(npp);
  if (it != instances.end() && it->second->admitsCall(check)) return true;
  refusal = kRefusal;
  return false;
}
