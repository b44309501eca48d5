#include "ReceiveThread.h"

#include <new>
#include <utility>

#include <boost/make_shared.hpp>

#include "Log.h"

namespace {

// The message and its count in one allocation; null when memory is out.
boost::shared_ptr<JsonMessage> newMessage() {
  try {
    return boost::make_shared<JsonMessage>();
  } catch (const std::bad_alloc&) {
    return boost::shared_ptr<JsonMessage>();
  }
}

// Main thread, for each message in turn.
void pluginThreadReceiveCallback(CoreLinkClient* client,
                                 const MainThreadPoster::TaskOwner::Token& tasks,
                                 const ReceiveThread::Handoff::Item& item) {
  if (tasks.cancelled()) {
    DLOG("Skipping receive callback because callbacks are cancelled.");
    return;
  }
  client->deliver(item.first, item.second);
}

// Main thread: every message handed off so far, in order. A page call may end the link (the
// rest are then skipped, each with its line) or take long (what arrives meanwhile waits for
// the next task). Each message's room in the window is given back once it is taken (small ones a run at a time).
void pluginThreadReceiveAll(CoreConnection* connection, CoreLinkClient* client,
                            const MainThreadPoster::TaskOwner::Token& tasks,
                            const boost::shared_ptr<ReceiveThread::Handoff>& handoff) {
  // The connection outlives the tasks that are not cancelled.
  if (!tasks.cancelled()) connection->turnPassed();
  std::vector<ReceiveThread::Handoff::Item> items;
  size_t spentRoom = 0;
  {
    Synchronized guard(handoff->lock);
    items.swap(handoff->items);
    handoff->posted = false;
    spentRoom = ReceiveThread::Handoff::kSpentBytes - handoff->spentBytes;
  }
  size_t kept = 0;  // messages left in items[0, kept) for the receive thread to free
  size_t keptBytes = 0;
  DeliveryWindow::Returns returns;  // small messages' places, given back a run at a time
  for (ReceiveThread::Handoff::Item& item : items) {
    pluginThreadReceiveCallback(client, tasks, item);
    // A client that keeps the message's place gives it back itself, later.
    const bool placeKept = item.second && item.second.use_count() > 1;
    const size_t bytes = item.first->json.size() + item.first->className.size();
    const bool small = bytes < ReceiveThread::Handoff::kSpentFrom;
    if (item.second && !placeKept) {
      // Taken: its room is free.
      if (small) {
        returns.add(*item.second);
      } else {
        item.second->release();
      }
    }
    if (!placeKept && small && keptBytes + bytes <= spentRoom) {
      keptBytes += bytes;
      items[kept++].swap(item);
    } else {
      // The room first: a big block then finds room to stay as the link's spare.
      item.second.reset();
      item.first.reset();
    }
  }
  returns.flush();
  if (kept == 0) return;
  Synchronized guard(handoff->lock);
  if (handoff->spent.empty()) {
    // The list itself goes back, and with it its room: the receive thread fills it next.
    items.resize(kept);
    handoff->spent.swap(items);
    handoff->spentBytes += keptBytes;
    return;
  }
  try {
    for (size_t i = 0; i < kept; ++i) {
      handoff->spent.push_back(std::move(items[i]));
    }
    handoff->spentBytes += keptBytes;
  } catch (const std::bad_alloc&) {
    // Those not handed back go with items, here.
  }
}

// A big frame's block is reserved in the page's budget until the message is handed over.
class FrameRoom : public jsonframe::BodyRoom {
 public:
  FrameRoom(DeliveryWindow& window, MultiWaitableEvent_posix& stop)
      : window_(window), stop_(stop) {}
  ~FrameRoom() override { release(); }
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;

  size_t most() const override { return window_.frameMost(); }
  bool reserve(size_t bytes) override {
    if (!window_.reserveFrame(bytes, stop_)) return false;
    reserved_ += bytes;
    return true;
  }
  void adopt(size_t bytes) override { reserved_ += bytes; }
  void release() {
    if (reserved_ == 0) return;
    window_.releaseFrame(reserved_);
    reserved_ = 0;
  }

 private:
  DeliveryWindow& window_;
  MultiWaitableEvent_posix& stop_;
  size_t reserved_ = 0;
};

void pluginThreadDroppedCallback(CoreLinkClient* client,
                                 const MainThreadPoster::TaskOwner::Token& tasks) {
  if (tasks.cancelled()) {
    DLOG("Skipping dropped callback because callbacks are cancelled.");
    return;
  }
  client->linkDropped();
}

}  // namespace

size_t ReceiveThread::waitingMessages() { return DeliveryWindow::waitingEverywhere(); }

ReceiveThread::ReceiveThread(CoreConnection& connection, CoreConnection::CoreProcessInfo* info,
                             CoreLinkClient* client, MainThreadPoster::Instance instance)
    : Thread_posix("Recv", false),
      connection_(connection),
      info_(info),
      client_(client),
      onReader_(client != nullptr && client->deliversOnReader()),
      instance_(instance),
      window_(new DeliveryWindow(connection.budget())),
      handoff_(new Handoff) {}

bool ReceiveThread::createWindow() { return window_->create(); }

ReceiveThread::~ReceiveThread() { delete info_; }

void ReceiveThread::cancel() { tasks_.cancel(); }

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
    // A core that could not be made (fork refused under a process limit or without memory) is
    // a link that ended: the page is told as of any other end, or it would wait for ever.
    if (connection_.stream.launchFailed()) {
      requestDropped();
    }
    DLOG("ReceiveThread exiting.");
    return;
  }
  DLOG("connection->_initConnection() returned true");
  FrameRoom room(*window_, connection_.shutdownEvent);
  for (;;) {
    // Reads no further while the page has a window's worth to take: the core then blocks.
    if (!window_->waitForRoom(connection_.shutdownEvent)) {
      DLOG("Stopped waiting for the page to take messages: shutting down.");
      break;
    }
    const boost::shared_ptr<JsonMessage> message = newMessage();
    if (!message || !connection_.receiveMessage(*message, &room)) {
      DLOG("connection->receiveMessage() returned false");
      break;
    }
    deliverMessage(message);  // the message now counts in the page's budget as held
    room.release();
    // Frames read ahead already join this hand-off: one post and one wake-up of the main
    // thread for them all. Only while nothing waits meanwhile: neither the read (the frame is
    // whole in the buffer) nor the window (room is known).
    if (!connection_.stream.frameBuffered() || !window_->roomKnown() ||
        pending_.size() >= kPendingMost) {
      handOff();
      freeSpent();  // after the hand-off: the main thread need not wait for it
    }
  }
  handOff();  // what was read before the end, before the end's notice
  room.release();
  freeSpent();
  window_->destroy();
  DLOG("Came out of main loop.");
  (void)connection_.signalShutdown();
  requestDropped();
  DLOG("ReceiveThread exiting.");
}

void ReceiveThread::requestDropped() {
  if (connection_.closingEvent.wait(0) == 0) {
    DLOG("Skipping call to connection dropped callback because close() has been called.");
  } else {
    DLOG("Request call to connection dropped callback.");
    deliverDropped();
    DLOG("Came back from requesting call to connection dropped callback.");
  }
}

void ReceiveThread::deliverMessage(const boost::shared_ptr<JsonMessage>& message) {
  // Its place in the window, given back when the task has run or is cancelled.
  const boost::shared_ptr<DeliveryWindow::Ticket> ticket =
      DeliveryWindow::admit(window_, message->json.heldBytes() + message->className.size());
  if (onReader_) {
    client_->deliverOnReader(message, ticket);
    return;
  }
  if (pending_.capacity() == 0) {
    pending_.swap(freeing_);  // a list freed before, with its room
  }
  try {
    pending_.emplace_back(message, ticket);
  } catch (const std::bad_alloc&) {
    DLOG("Unable to post a received message: out of memory.");
  }
}

void ReceiveThread::handOff() {
  if (pending_.empty()) return;
  CoreLinkClient* const client = client_;
  const MainThreadPoster::TaskOwner::Token tasks = tasks_.token();
  const boost::shared_ptr<Handoff> handoff = handoff_;
  bool post = false;
  {
    Synchronized guard(handoff->lock);
    if (handoff->items.empty()) {
      handoff->items.swap(pending_);  // pending_ keeps the emptied list's room
    } else {
      try {
        handoff->items.insert(handoff->items.end(), std::make_move_iterator(pending_.begin()),
                              std::make_move_iterator(pending_.end()));
      } catch (const std::bad_alloc&) {
        DLOG("Unable to post a received message: out of memory.");
      }
    }
    post = !handoff->posted;  // otherwise the pending task takes them too
    handoff->posted = true;
  }
  // Outside the lock: what could not join frees its tickets, which take the window's.
  pending_.clear();
  if (!post) {
    return;
  }
  // Skipped or not, the task takes the hand-off: each message skipped gets its line (so it is
  // posted as it is, not through the owner, which would only add a check of its own). Making
  // the task allocates: no memory is a failed post here, where nothing would catch it.
  bool posted = false;
  try {
    CoreConnection* const connection = &connection_;
    posted = MainThreadPoster::post(instance_, [connection, client, tasks, handoff] {
      pluginThreadReceiveAll(connection, client, tasks, handoff);
    });
  } catch (const std::bad_alloc&) {
  }
  if (!posted) {
    DLOG("Unable to post a received message: out of memory.");
    std::vector<Handoff::Item> lost;  // freed outside the lock: tickets take the window's
    Synchronized guard(handoff->lock);
    lost.swap(handoff->items);
    handoff->posted = false;
  }
}

void ReceiveThread::freeSpent() {
  {
    Synchronized guard(handoff_->lock);
    if (handoff_->spent.empty()) return;
    freeing_.swap(handoff_->spent);
    handoff_->spentBytes = 0;
  }
  freeing_.clear();
}

void ReceiveThread::deliverDropped() {
  CoreLinkClient* const client = client_;
  const MainThreadPoster::TaskOwner::Token tasks = tasks_.token();
  bool posted = false;
  try {
    // Checks its token itself, as the hand-off's task does.
    posted = MainThreadPoster::post(instance_, [client, tasks] {
      pluginThreadDroppedCallback(client, tasks);
    });
  } catch (const std::bad_alloc&) {
  }
  if (!posted) {
    DLOG("Unable to post the end of the link: out of memory.");
  }
}
