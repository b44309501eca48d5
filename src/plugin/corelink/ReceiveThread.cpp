#include "ReceiveThread.h"

#include <new>

#include "Log.h"

namespace {

// Main thread, for each message in turn.
void pluginThreadReceiveCallback(CoreLinkClient* client, const ReceiveThread::CancelFlag& cancelled,
                                 const boost::shared_ptr<JsonMessage>& message) {
  if (*cancelled) {
    DLOG("Skipping receive callback because callbacks are cancelled.");
    return;
  }
  client->messageReceived(message);
}

void pluginThreadDroppedCallback(CoreLinkClient* client, const ReceiveThread::CancelFlag& cancelled) {
  if (*cancelled) {
    DLOG("Skipping dropped callback because callbacks are cancelled.");
    return;
  }
  client->linkDropped();
}

}  // namespace

size_t ReceiveThread::pendingBlocks() { return MainThreadPoster::pendingCount(); }

ReceiveThread::ReceiveThread(CoreConnection& connection, CoreConnection::CoreProcessInfo* info,
                             CoreLinkClient* client, MainThreadPoster::Instance instance)
    : Thread_posix("Recv", false),
      connection_(connection),
      info_(info),
      client_(client),
      instance_(instance),
      cancelled_(new std::atomic<bool>(false)),
      window_(new DeliveryWindow) {}

bool ReceiveThread::createWindow() { return window_->create(); }

ReceiveThread::~ReceiveThread() { delete info_; }

void ReceiveThread::cancel() { *cancelled_ = true; }

void ReceiveThread::run() {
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
    // Reads no further while the page has a window's worth to take: the core then blocks.
    if (!window_->waitForRoom(connection_.shutdownEvent)) {
      DLOG("Stopped waiting for the page to take messages: shutting down.");
      break;
    }
    boost::shared_ptr<JsonMessage> message(new (std::nothrow) JsonMessage);
    if (!message || !connection_.receiveMessage(*message)) {
      DLOG("connection->receiveMessage() returned false");
      break;
    }
    deliverMessage(message);
  }
  window_->destroy();
  DLOG("Came out of main loop.");
  (void)connection_.signalShutdown();
  if (connection_.closingEvent.wait(0) == 0) {
    DLOG("Skipping call to connection dropped callback because close() has been called.");
  } else {
    DLOG("Request call to connection dropped callback.");
    deliverDropped();
    DLOG("Came back from requesting call to connection dropped callback.");
  }
  DLOG("ReceiveThread exiting.");
}

void ReceiveThread::deliverMessage(const boost::shared_ptr<JsonMessage>& message) {
  CoreLinkClient* const client = client_;
  const CancelFlag cancelled = cancelled_;
  // Its place in the window, given back when the task has run or is cancelled.
  const boost::shared_ptr<DeliveryWindow::Ticket> ticket =
      DeliveryWindow::admit(window_, message->json.size() + message->className.size());
  if (!MainThreadPoster::post(instance_, [client, cancelled, message, ticket] {
        pluginThreadReceiveCallback(client, cancelled, message);
      })) {
    DLOG("Unable to post a received message: out of memory.");
  }
}

void ReceiveThread::deliverDropped() {
  CoreLinkClient* const client = client_;
  const CancelFlag cancelled = cancelled_;
  if (!MainThreadPoster::post(instance_, [client, cancelled] {
        pluginThreadDroppedCallback(client, cancelled);
      })) {
    DLOG("Unable to post the end of the link: out of memory.");
  }
}
