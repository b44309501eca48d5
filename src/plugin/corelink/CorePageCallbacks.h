// The page's two callbacks as a link's client: a message becomes a call of the receive
// callback with (json, className, version), the end of a link a call of the dropped callback.
//
// Threads: main thread only, like the script values it holds.
#pragma once

#include <memory>

#include "CoreLinkClient.h"
#include "JsValue.h"

class CorePageCallbacks : public CoreLinkClient {
 public:
  CorePageCallbacks();
  CorePageCallbacks(const JsValue& receive, const JsValue& dropped);
  // Replaces both; a call running on the old ones finishes with them. Out of memory throws
  // std::bad_alloc and leaves both as they were.
  void set(const JsValue& receive, const JsValue& dropped);
  // The instance the callbacks belong to (the receive callback's).
  NPP instance() const { return receive_->getInstance(); }

  void messageReceived(const boost::shared_ptr<JsonMessage>& message) override;
  void linkDropped() override;

 private:
  // Shared with a call that runs on it, which keeps it (and the page's function) alive if the
  // page replaces it meanwhile: one count per message instead of a retain and a release of
  // the page's function, each a call into the browser.
  std::shared_ptr<JsValue> receive_;
  JsValue dropped_;
};
