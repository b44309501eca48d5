// The "Recv" thread of a link: starts the core process, reads frames and posts each message to
// the main thread, where the page's receive callback is called; when the link ends without
// close, posts the page's dropped callback.
//
// Threads: created, started, joined and deleted by CoreConnection on the main thread, which is
// also where the callback values live and where the posted blocks run. The thread itself only
// copies shared pointers and posts.
#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "CoreConnection.h"
#include "JavaScriptInterface_NPAPI.h"
#include "JsonMessage.h"
#include "Thread_posix.h"

class ReceiveThread : public Thread_posix {
 public:
  using CancelFlag = boost::shared_ptr<std::atomic<bool>>;

  // Posted blocks; each holds what it needs except the thread, which `cancelled` guards. A block
  // is freed by the main-thread function that runs it; one the browser never runs (it drops
  // the calls of a destroyed instance) stays listed until the process ends.
  struct PostedBlock {
    PostedBlock(ReceiveThread* t, const CancelFlag& c) : thread(t), cancelled(c) {}
    virtual ~PostedBlock() = default;
    ReceiveThread* thread;
    CancelFlag cancelled;
  };
  struct ReceiveInfo : PostedBlock {
    ReceiveInfo(ReceiveThread* t, const boost::shared_ptr<JsonMessage>& m, const CancelFlag& c)
        : PostedBlock(t, c), message(m) {}
    boost::shared_ptr<JsonMessage> message;
  };
  struct DroppedInfo : PostedBlock {
    using PostedBlock::PostedBlock;
  };

  // Blocks posted and not run yet (tests).
  static size_t pendingBlocks();

  // info may be null (nothing to start); it is owned from here on.
  ReceiveThread(CoreConnection& connection, CoreConnection::CoreProcessInfo* info,
                const JsValue& receiveCallback, const JsValue& droppedCallback);
  void run() override;
  ~ReceiveThread() override;

  bool deliverMessage(const boost::shared_ptr<JsonMessage>& message);
  bool callReceiveCallback(const boost::shared_ptr<JsonMessage>& message);
  static void pluginThreadReceiveCallback(void* block);
  static void pluginThreadDroppedCallback(void* block);

  // Main thread, after the join and before delete: blocks still waiting skip their page calls.
  void cancel();
  // For an object never started (see SendThread::dispose).
  void dispose();

 private:
  CoreConnection& connection_;
  CoreConnection::CoreProcessInfo* info_;
  JsValue receiveCallback_;
  JsValue droppedCallback_;
  NPP instance_;
  CancelFlag cancelled_;
  std::atomic<bool> abandoned_{false};
};
