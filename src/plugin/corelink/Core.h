// The page's Core object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "CoreConnection.h"
#include "CoreLocation.h"
#include "CorePageCallbacks.h"
#include "JsCallInfo.h"
#include "MainThreadPoster.h"
#include "NPRuntimeObject.h"
#include "npapi_abi.h"

// ---------------------------------------------------------------------------------------------
// The scriptable Core object.
// ---------------------------------------------------------------------------------------------

// The page's Core object: starts the core process and relays messages through its connection.
// Threads: created, called and destroyed on the browser's main thread only; the connection's
// own threads never touch it (its callbacks are reached through tasks posted to the main thread).
class CCore : public CJavaScriptCallable<CCore>, public MainThreadPoster::InstanceObserver {
 public:
  CCore();
  ~CCore();
  CCore(const CCore&) = delete;
  CCore& operator=(const CCore&) = delete;

  void startup(JsCallInfo& call);
  void connect(JsCallInfo& call);
  void disconnect(JsCallInfo& call);
  void sendMessage(JsCallInfo& call);

  // As the browser destroys an instance: a Core of that instance closes its link and stops
  // calling the browser, since the handle is about to become invalid.
  void instanceGone(MainThreadPoster::Instance instance) override;

 private:
  // What Core.startup passes on to the core besides the page's address.
  struct StartupParameters {
    std::string text1;
    std::string text2;
    bool flag1 = false;
    bool flag2 = false;
  };
  // Parameters 3 to 6, in order; throws the text of the first that does not convert.
  static StartupParameters readStartupParameters(const JsCallInfo& call);

  // A Core with a link started watches for its instance's end until destruction.
  void track();
  void untrack();
  [[nodiscard]] bool instanceGone() const;
  [[nodiscard]] bool queueMessage(std::string_view json, std::string_view className,
                                  uint32_t version);
  // The connection shares its page's budget from the first send or start on.
  void usePageBudget();

  CorePageCallbacks pageCallbacks;  // outlives the connection's tasks: declared first
  CoreConnection connection;
  bool tracked = false;
  bool orphaned = false;  // its instance was destroyed
  bool budgeted = false;  // the connection uses the page's budget
};

// ---------------------------------------------------------------------------------------------
// End of the scriptable Core object.
// ---------------------------------------------------------------------------------------------
