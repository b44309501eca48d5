#include "SendThread.h"

#include "CoreConnection.h"
#include "Log.h"

SendThread::SendThread(CoreConnection& connection)
    : Thread_posix("Send", false), connection_(connection) {}

SendThread::~SendThread() = default;

void SendThread::dispose() {
  abandoned_ = true;
  if (start()) {
    (void)join();
  }
}

void SendThread::run() {
  if (abandoned_) {
    return;
  }
  DLOG("SendThread starting.");
  if (!connection_.waitForInit()) {
    DLOG("SendThread exiting because connection->waitForInit() returned false.");
    return;
  }
  DLOG("SendThread received notification that connection is initialized.");
  for (;;) {
    JsonMessage* message = nullptr;
    if (!connection_.queue.pop(message, connection_.shutdownEvent.descriptor())) {
      DLOG("Quiting main loop because popForSend returned false.");
      break;
    }
    connection_.dequeued(*message);
    const bool sent = connection_.sendMessage(*message);
    delete message;
    if (!sent) {
      DLOG("Quiting main loop because sendMessage returned false.");
      break;
    }
  }
  (void)connection_.signalShutdown();
  DLOG("SendThread exiting.");
}
