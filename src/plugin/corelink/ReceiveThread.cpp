#include "ReceiveThread.h"

#include <memory>
#include <new>
#include <set>
#include <vector>

#include "Log.h"
#include "Mutex_posix.h"
#include "npn.h"

namespace {

// The blocks handed to the browser and not run yet. The browser drops the calls of a destroyed
// instance, so some never run: they stay listed (reachable, so no leak checker counts them)
// rather than freed while a worker thread could still be posting. Never destroyed.
class PendingBlocks {
 public:
  static PendingBlocks& get() {
    static PendingBlocks* instance = new PendingBlocks;
    return *instance;
  }
  void add(ReceiveThread::PostedBlock* block) {
    Synchronized guard(lock_);
    blocks_.insert(block);
  }
  void remove(ReceiveThread::PostedBlock* block) {
    Synchronized guard(lock_);
    blocks_.erase(block);
  }
  size_t size() {
    Synchronized guard(lock_);
    return blocks_.size();
  }

 private:
  Mutex_posix lock_;
  std::set<ReceiveThread::PostedBlock*> blocks_;
};

void post(NPP instance, NPN_AsyncCallFunc function, ReceiveThread::PostedBlock* block) {
  PendingBlocks::get().add(block);
  NPN_PluginThreadAsyncCall(instance, function, block);
}

// Main thread, when the browser runs a block: it is ours to free from here on.
template <typename Block>
std::unique_ptr<Block> takeBlock(void* data) {
  auto* block = static_cast<Block*>(data);
  PendingBlocks::get().remove(block);
  return std::unique_ptr<Block>(block);
}

}  // namespace

size_t ReceiveThread::pendingBlocks() { return PendingBlocks::get().size(); }

ReceiveThread::ReceiveThread(CoreConnection& connection, CoreConnection::CoreProcessInfo* info,
                             const JsValue& receiveCallback, const JsValue& droppedCallback)
    : Thread_posix("Recv", false),
      connection_(connection),
      info_(info),
      receiveCallback_(receiveCallback),
      droppedCallback_(droppedCallback),
      instance_(receiveCallback.getInstance()),
      cancelled_(new std::atomic<bool>(false)) {}

ReceiveThread::~ReceiveThread() { delete info_; }

void ReceiveThread::cancel() { *cancelled_ = true; }

void ReceiveThread::dispose() {
  abandoned_ = true;
  if (start()) {
    (void)join();
  }
}

void ReceiveThread::run() {
  if (abandoned_) {
    return;
  }
  DLOG("ReceiveThread starting.");
  bool started = false;
  if (info_ == nullptr) {
    // Core.connect gives no process to start, and there is no other way to reach a core.
    DLOG("No core process information, nothing to start.");
    connection_.initOk = false;
    (void)connection_.initEvent.set();
  } else {
    started = connection_._initConnection(info_);
  }
  delete info_;
  info_ = nullptr;
  if (!started) {
    (void)connection_.signalShutdown();
    DLOG("connection->initConnection() returned false");
    DLOG("ReceiveThread exiting.");
    return;
  }
  DLOG("connection->_initConnection() returned true");
  for (;;) {
    boost::shared_ptr<JsonMessage> message(new (std::nothrow) JsonMessage);
    if (!message || !connection_.receiveMessage(*message)) {
      break;
    }
    (void)deliverMessage(message);
  }
  DLOG("connection->receiveMessage() returned false");
  DLOG("Came out of main loop.");
  (void)connection_.signalShutdown();
  if (connection_.closingEvent.wait(0) == 0) {
    DLOG("Skipping call to connection dropped callback because close() has been called.");
  } else {
    DLOG("Request call to connection dropped callback.");
    post(instance_, &ReceiveThread::pluginThreadDroppedCallback, new DroppedInfo(this, cancelled_));
    DLOG("Came back from requesting call to connection dropped callback.");
  }
  DLOG("ReceiveThread exiting.");
}

bool ReceiveThread::deliverMessage(const boost::shared_ptr<JsonMessage>& message) {
  post(instance_, &ReceiveThread::pluginThreadReceiveCallback,
       new ReceiveInfo(this, message, cancelled_));
  return true;
}

bool ReceiveThread::callReceiveCallback(const boost::shared_ptr<JsonMessage>& message) {
  // The strings refer to the message's bytes: the block holds it until this returns.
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
    args.emplace_back(&json, JsValue::storage_reference, instance_);
    args.emplace_back(&className, JsValue::storage_reference, instance_);
    args.emplace_back(&version, JsValue::storage_copy, instance_);
    // A copy: the page may end the link from inside its callback, deleting this thread object.
    JsValue callback = receiveCallback_;
    (void)callback.call(args);
  } catch (const JsValueException&) {
    DLOG("Got JsValueException when calling receive callback.");
    return false;
  }
  return true;
}

void ReceiveThread::pluginThreadReceiveCallback(void* data) {
  const std::unique_ptr<ReceiveInfo> block = takeBlock<ReceiveInfo>(data);
  if (*block->cancelled) {
    DLOG("Skipping receive callback because callbacks are cancelled.");
  } else {
    (void)block->thread->callReceiveCallback(block->message);
  }
}

void ReceiveThread::pluginThreadDroppedCallback(void* data) {
  const std::unique_ptr<DroppedInfo> block = takeBlock<DroppedInfo>(data);
  if (*block->cancelled) {
    DLOG("Skipping dropped callback because callbacks are cancelled.");
  } else {
    DLOG("In plugin thread, calling connection dropped callback.");
    try {
      JsValue callback = block->thread->droppedCallback_;  // the page may restart from it
      (void)callback.call();
      DLOG("Came back from call to connection dropped callback.");
    } catch (...) {
      DLOG("Received exception when calling connection dropped callback.");
    }
  }
}
