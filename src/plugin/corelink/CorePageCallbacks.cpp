#include "CorePageCallbacks.h"

#include <vector>

#include "Log.h"

CorePageCallbacks::CorePageCallbacks(const JsValue& receive, const JsValue& dropped)
    : receive_(receive), dropped_(dropped) {}

void CorePageCallbacks::set(const JsValue& receive, const JsValue& dropped) {
  receive_ = receive;
  dropped_ = dropped;
}

void CorePageCallbacks::messageReceived(const boost::shared_ptr<JsonMessage>& message) {
  const NPP instance = receive_.getInstance();
  // The strings refer to the message's bytes: the caller holds it until this returns.
  NPVariant json;
  json.type = NPVariantType_String;
  json.value.stringValue.UTF8Characters = message->json.data();
  json.value.stringValue.UTF8Length = static_cast<uint32_t>(message->json.size());
  NPVariant className;
  className.type = NPVariantType_String;
  className.value.stringValue.UTF8Characters = message->className.data();
  className.value.stringValue.UTF8Length = static_cast<uint32_t>(message->className.size());
  NPVariant version;
  version.type = NPVariantType_Int32;
  version.value.intValue = static_cast<int32_t>(message->version);
  try {
    std::vector<JsValue> args;
    args.reserve(3);
    args.emplace_back(&json, JsValue::storage_reference, instance);
    args.emplace_back(&className, JsValue::storage_reference, instance);
    args.emplace_back(&version, JsValue::storage_copy, instance);
    // A copy: the page may end or restart the link from inside its callback, replacing these.
    JsValue callback = receive_;
    (void)callback.call(args);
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
