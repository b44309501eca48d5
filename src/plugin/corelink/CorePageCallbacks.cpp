#include "CorePageCallbacks.h"

#include <utility>
#include <vector>

#include "Log.h"

CorePageCallbacks::CorePageCallbacks() : receive_(std::make_shared<JsValue>()) {}

CorePageCallbacks::CorePageCallbacks(const JsValue& receive, const JsValue& dropped)
    : receive_(std::make_shared<JsValue>(receive)), dropped_(dropped) {}

void CorePageCallbacks::set(const JsValue& receive, const JsValue& dropped) {
  std::shared_ptr<JsValue> next = std::make_shared<JsValue>(receive);
  receive_ = std::move(next);
  dropped_ = dropped;
}

void CorePageCallbacks::messageReceived(const boost::shared_ptr<JsonMessage>& message) {
  // The strings refer to the message's bytes: the caller holds it until this returns.
  NPVariant args[3];
  args[0].type = NPVariantType_String;
  args[0].value.stringValue.UTF8Characters = message->json.data();
  args[0].value.stringValue.UTF8Length = static_cast<uint32_t>(message->json.size());
  args[1].type = NPVariantType_String;
  args[1].value.stringValue.UTF8Characters = message->className.data();
  args[1].value.stringValue.UTF8Length = static_cast<uint32_t>(message->className.size());
  args[2].type = NPVariantType_Int32;
  args[2].value.intValue = static_cast<int32_t>(message->version);
  try {
    // Held for the call: the page may end or restart the link from inside its callback,
    // replacing it.
    const std::shared_ptr<JsValue> callback = receive_;
    callback->callDroppingResult(args, 3);
  } catch (const JsValueException&) {
    DLOG("Got JsValueException when calling receive callback.");
  }
}

void CorePageCallbacks::linkDropped() {
  DLOG("In plugin thread, calling connection dropped callback.");
  try {
    JsValue callback = dropped_;  // the page may restart from it
    (void)callback.call();
    DLOG("Came back from call to connection dropped callback.");
  } catch (...) {
    DLOG("Received exception when calling connection dropped callback.");
  }
}
