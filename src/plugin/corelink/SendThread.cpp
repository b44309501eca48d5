/*
 * Moves messages from the connection's queue to its stream on a thread of its own. Once
 * initialization is reported, each pass waits for an item, takes the writer lock, pops one message
 * and writes it. A false wait or a failed write ends the loop and signals shutdown; a failed
 * initialization returns without that signal.
 */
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
    // The writer's role before the message: the main thread's direct sends then never pass a
    // message this thread has taken and not yet written.
    Synchronized writing(connection_.writer);
    JsonMessage* message = nullptr;
    // The wait and this pop are separate steps, so finding nothing here is not an error: the loop
    // releases the lock and waits again.
    if (!connection_.queue.pop_nowait(message)) {
      continue;
    }
    connection_.dequeued(*message);
    const bool sent = message->frameTail ? connection_.stream.writeBytes(
                                               message->json.data(),
                                               static_cast<int>(message->json.size()))
                                         : connection_.sendMessage(*message);
    // The popped message belongs to this thread, and deleting it before the test frees it on a
    // failed write too.
    delete message;
    if (!sent) {
      DLOG("Quiting main loop because sendMessage returned false.");
      break;
    }
  }
  (void)connection_.signalShutdown();
  DLOG("SendThread exiting.");
}
