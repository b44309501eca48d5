#include "SendThread.h"

#include "CoreConnection.h"
#include "Log.h"

SendThread::SendThread(CoreConnection& connection)
    : Thread_posix("Send", false), connection_(connection) {}

SendThread::~SendThread() = default;

void SendThread::run() {
  DLOG("SendThread starting.");
  if (!connection_.waitForInit()) {
    DLOG("SendThread exiting because connection->waitForInit() returned false.");
    return;
  }
  DLOG("SendThread received notification that connection is initialized.");
  for (;;) {
    if (!connection_.queue.waitForItem(connection_.shutdownEvent.descriptor())) {
      DLOG("Quiting main loop because popForSend returned false.");
      break;
    }
    if (!connection_.writeNextQueued()) {
      DLOG("Quiting main loop because sendMessage returned false.");
      break;
    }
  }
  (void)connection_.signalShutdown();
  DLOG("SendThread exiting.");
}
