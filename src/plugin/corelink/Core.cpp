#include "Core.h"

#include <memory>
#include <new>
#include <utility>

#include "CoreLaunch.h"
#include "Log.h"
#include "PageBase.h"
#include "npapiutil.h"
#include "osutil.h"
#include "tarsel_paths.h"

// ---------------------------------------------------------------------------------------------
// The scriptable Core object.
// ---------------------------------------------------------------------------------------------

namespace {

// A callback kept beyond the call: a copy that owns its data and carries the call's instance.
JsValue keptCallback(const JsCallInfo& call, int index) {
  const JsValue param = call.getParam(index);
  return JsValue(const_cast<NPVariant*>(&param.variant()), JsValue::storage_copy,
                 call.getInstance());
}

}  // namespace

CCore::CCore() {
  registerMethod("startup", &CCore::startup);
  registerMethod("connect", &CCore::connect);
  registerMethod("disconnect", &CCore::disconnect);
  registerMethod("sendMessage", &CCore::sendMessage, CallCheck::verdict);
}

// The connection's own destructor does not close, so the link is ended here, while pageCallbacks
// and the connection's members still exist. untrack then removes the observer pointer, which would
// otherwise dangle.
CCore::~CCore() {
  DLOG("Closing connection.");
  (void)connection.close();
  DLOG("Done closing connection, exiting.");
  untrack();
}

void CCore::startup(JsCallInfo& call) {
  if (call.getParamCount() != 6) {
    throw JsException("Wrong number of parameters to Core.startup.");
  }
  const JsValue receiveCallback = keptCallback(call, 0);
  const JsValue droppedCallback = keptCallback(call, 1);
  const StartupParameters page = readStartupParameters(call);
  if (instanceGone()) {
    call.setReturnValue(false);
    return;
  }
  std::string pageUrl;
  if (!npapiutil::getPageUrlFromInstance(getNpp(), pageUrl)) {
    throw JsException("Unable to determine base URL of page.");
  }
  std::unique_ptr<CoreConnection::CoreProcessInfo> info = CoreLaunch::prepare(
      {page.text1, page.text2, page.flag1, page.flag2, pageBaseUrl(pageUrl)});
  if (!info) {
    call.setReturnValue(false);
    return;
  }
  // Out of descriptors is a failed start like a missing core, not an error of the page's.
  (void)connection.close();
  usePageBudget();
  if (!connection.createEvents()) {
    call.setReturnValue(false);
    return;
  }
  track();
  pageCallbacks.set(receiveCallback, droppedCallback);
  // Threads or links that cannot be had (a process limit, the page's budget) are a failed
  // start, as a missing core is.
  call.setReturnValue(connection.startup(info.release(), &pageCallbacks, pageCallbacks.instance()));
}

CCore::StartupParameters CCore::readStartupParameters(const JsCallInfo& call) {
  StartupParameters page;
  if (!call.getParam(2).getString(page.text1)) {
    throw JsException("Third parameter to Core.startup is not a string.");
  }
  if (!call.getParam(3).getString(page.text2)) {
    throw JsException("Fourth parameter to Core.startup is not a string.");
  }
  if (!call.getParam(4).getBool(page.flag1)) {
    throw JsException("Fifth parameter to Core.startup is not a boolean.");
  }
  if (!call.getParam(5).getBool(page.flag2)) {
    throw JsException("Sixth parameter to Core.startup is not a boolean.");
  }
  return page;
}

void CCore::connect(JsCallInfo& call) {
  if (call.getParamCount() != 2) {
    throw JsException("Wrong number of parameters to Core.connect.");
  }
  const JsValue receiveCallback = keptCallback(call, 0);
  const JsValue droppedCallback = keptCallback(call, 1);
  if (instanceGone()) {
    call.setReturnValue(false);
    return;
  }
  track();
  usePageBudget();
  pageCallbacks.set(receiveCallback, droppedCallback);
  call.setReturnValue(connection.startup(nullptr, &pageCallbacks, pageCallbacks.instance()));
}

void CCore::disconnect(JsCallInfo& call) {
  if (call.getParamCount() != 0) {
    throw JsException("Core.disconnect called with wrong number of parameters (0 expected).");
  }
  // Ends only the link. The object stays registered for its instance and keeps its callbacks, and
  // the page may call startup or connect again.
  call.setReturnValue(connection.close());
}

void CCore::sendMessage(JsCallInfo& call) {
  if (call.getParamCount() != 3) {
    dlog.log("CCore::sendMessage: Returning to JavaScript with exception.");
    throw JsException("Wrong number of parameters to Core.sendMessage.");
  }
  // The page's texts are read where the browser keeps them: the link copies only what it
  // must keep for later. Another type is converted as getParam's value does, into storage.
  std::string jsonStorage;
  std::string_view json;
  if (!call.stringArg(0, json) && !call.getParam(0).getStringView(json, jsonStorage)) {
    throw JsException("First parameter to Core.sendMessage is not a string as expected.");
  }
  std::string classNameStorage;
  std::string_view className;
  if (!call.stringArg(1, className) &&
      !call.getParam(1).getStringView(className, classNameStorage)) {
    throw JsException("Second parameter to Core.sendMessage is not a string as expected.");
  }
  unsigned int version = 0;
  if (!call.unsignedIntArg(2, version) && !call.getParam(2).getUnsignedInt(version)) {
    throw JsException("Third parameter to Core.sendMessage is not an unsigned integer as expected.");
  }
  call.setReturnValue(queueMessage(json, className, version));
}

void CCore::usePageBudget() {
  if (budgeted) return;
  // Without a page budget (no memory for it) the connection keeps its own, of the same figures.
  boost::shared_ptr<PageBudget> page = PageBudget::of(getNpp());
  if (!page) return;
  connection.setBudget(page);
  budgeted = true;
}

bool CCore::queueMessage(std::string_view json, std::string_view className, uint32_t version) {
  usePageBudget();
  if (connection.send(json, className, version)) {
    return true;
  }
  dlog.log("CCore::sendMessage: out of memory.");
  return false;
}

void CCore::instanceGone(MainThreadPoster::Instance instance) {
  if (instance != getNpp()) return;
  untrack();
  orphaned = true;
  DLOG("Instance destroyed, closing its connection.");
  (void)connection.close();
  PageBudget::forget(instance);  // a new instance under the same handle is another page
}

void CCore::track() {
  // startup and connect both come here, possibly many times; the flag keeps the object registered
  // once, so a single removeObserver is enough.
  if (tracked) return;
  MainThreadPoster::addObserver(this);
  tracked = true;
}

void CCore::untrack() {
  // Makes a second call harmless: the destructor calls this again after instanceGone has already
  // removed the observer.
  if (!tracked) return;
  MainThreadPoster::removeObserver(this);
  tracked = false;
}

bool CCore::instanceGone() const {
  if (!orphaned) return false;
  DLOG("The plug-in instance of this Core object is gone; nothing is started.");
  return true;
}

// ---------------------------------------------------------------------------------------------
// End of the scriptable Core object.
// ---------------------------------------------------------------------------------------------
