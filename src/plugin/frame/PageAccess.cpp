#include "PageAccess.h"

#include <map>

#include "BuiltOrigins.h"
#include "Log.h"
#include "WebOrigin.h"
#include "npapiutil.h"

namespace {

const char kUnknownOrigin[] = "(unknown: the page's address cannot be read)";

// The live instances by handle. A handle is never read after NPP_Destroy (the browser frees
// it), so an object that outlives its instance finds no entry and is refused.
std::map<NPP, PageAccess*>& liveInstances() {
  static std::map<NPP, PageAccess*> instances;
  return instances;
}

}  // namespace

const char PageAccess::kRefusal[] = "This page is not allowed to use the Plumo plug-in.";

PageAccess::PageAccess(NPP npp) : npp_(npp) { liveInstances()[npp] = this; }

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
  allowed_ = weborigin::builtOrigins().allowsUrl(url, origin);
  origin_ = allowed_ ? origin.text() : weborigin::describe(url);
  if (!allowed_) {
    refuse(origin_);
    return;
  }
  admittedUrl_ = url;
}

bool PageAccess::admitsCall() {
  if (!allowed_) {
    refuse(origin_);
    return false;
  }
  std::string url;
  if (!npapiutil::getPageUrlFromInstance(npp_, url)) {
    refuse(kUnknownOrigin);
    return false;
  }
  if (url == admittedUrl_) return true;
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

bool PageAccess::gate(NPP npp, std::string& refusal) {
  const auto& instances = liveInstances();
  const auto it = instances.find(npp);
  if (it != instances.end() && it->second->admitsCall()) return true;
  refusal = kRefusal;
  return false;
}
