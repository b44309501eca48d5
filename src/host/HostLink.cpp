#include "HostLink.h"

#include <new>
#include <utility>

#include "CoreInstanceConfig.h"
#include "Log.h"
#include "Thread_posix.h"
#include "osutil.h"
#include "tarsel_paths.h"

struct HostLink::Shared {
  Shared() : initEvent(true, false), shutdownEvent(true, false), closingEvent(true, false),
             room(true, true), stream(shutdownEvent) {}
  MultiWaitableEvent_posix initEvent;
  MultiWaitableEvent_posix shutdownEvent;
  Event_posix closingEvent;
  MultiWaitableEvent_posix room;  // set while the undelivered bytes are under the limit
  std::atomic<bool> initOk{false};
  std::atomic<bool> cancelled{false};  // loop thread: the link was closed; skip posted blocks
  SynchronizedQueue<JsonMessage*> queue;
  ProcessStream_posix stream;
  Mutex_posix undeliveredLock;
  size_t undelivered = 0;  // guarded by undeliveredLock

  void addUndelivered(size_t bytes) {
    Synchronized guard(undeliveredLock);
    undelivered += bytes;
    if (undelivered > kMaxUndelivered) room.reset();
  }
  void removeUndelivered(size_t bytes) {
    Synchronized guard(undeliveredLock);
    undelivered -= bytes;
    if (undelivered <= kMaxUndelivered) room.set();
  }
  // Receive thread: true once there is room, false on shutdown.
  bool waitForRoom() {
    const std::vector<MultiWaitableEvent_posix::descriptor_type> waits = {
        shutdownEvent.descriptor(), room.descriptor()};
    return MultiWaitableEvent_posix::wait(waits, -1) == 1;
  }
};

namespace {

size_t messageBytes(const JsonMessage& m) { return m.json.size() + m.className.size() + 8; }

}  // namespace

class HostLink::Sender : public Thread_posix {
 public:
  explicit Sender(const boost::shared_ptr<Shared>& shared)
      : Thread_posix("Send", false), shared_(shared) {}
  // For a thread whose start came to nothing: Thread_posix threads wait for start() and must
  // be started before they are deleted, so this one is started with nothing to do.
  void dispose() {
    abandoned_ = true;
    if (start()) (void)join();
  }
  void run() override {
    if (abandoned_) return;
    DLOG("SendThread starting.");
    const std::vector<MultiWaitableEvent_posix::descriptor_type> waits = {
        shared_->initEvent.descriptor(), shared_->shutdownEvent.descriptor()};
    if (MultiWaitableEvent_posix::wait(waits, -1) != 0 || !shared_->initOk) {
      DLOG("SendThread exiting because connection->waitForInit() returned false.");
      return;
    }
    for (;;) {
      JsonMessage* message = nullptr;
      if (!shared_->queue.pop(message, shared_->shutdownEvent.descriptor())) break;
      const bool sent = jsonframe::writeFrame(shared_->stream, *message);
      delete message;
      if (!sent) {
        DLOG("Quiting main loop because sendMessage returned false.");
        break;
      }
    }
    (void)shared_->shutdownEvent.set();
    DLOG("SendThread exiting.");
  }

 private:
  boost::shared_ptr<Shared> shared_;
  std::atomic<bool> abandoned_{false};
};

class HostLink::Receiver : public Thread_posix {
 public:
  Receiver(HostLink& link, const boost::shared_ptr<Shared>& shared,
           std::unique_ptr<ProcessInfo> info)
      : Thread_posix("Recv", false), link_(link), shared_(shared), info_(std::move(info)) {}

  void dispose() {
    abandoned_ = true;
    if (start()) (void)join();
  }
  void run() override {
    if (abandoned_) return;
    DLOG("ReceiveThread starting.");
    const bool started = startCore();
    info_.reset();
    shared_->initOk = started;
    (void)shared_->initEvent.set();
    if (!started) {
      (void)shared_->shutdownEvent.set();
      DLOG("connection->initConnection() returned false");
      return;
    }
    for (;;) {
      boost::shared_ptr<JsonMessage> message(new (std::nothrow) JsonMessage);
      if (!message || !jsonframe::readFrame(shared_->stream, *message)) break;
      deliver(message);
      if (!shared_->waitForRoom()) break;
    }
    DLOG("Came out of main loop.");
    (void)shared_->shutdownEvent.set();
    if (shared_->closingEvent.wait(0) == 0) {
      DLOG("Skipping call to connection dropped callback because close() has been called.");
    } else {
      postDropped();
    }
    DLOG("ReceiveThread exiting.");
  }

 private:
  bool startCore() {
    std::string pluginDirectory;
    (void)tarsel_paths::getPluginDirectory(pluginDirectory);
    std::string configPath;
    osutil::concatPath(pluginDirectory, "core-instance.json", configPath);
    std::string components;
    (void)tarsel_paths::getIncludedComponentsDirectory(components);
    CoreInstanceConfig config;
    config.add("included_components", components);
    if (!shared_->stream.startProcess(info_->executable, info_->arguments, configPath, config)) {
      DLOG("Unable to start Core process.");
      return false;
    }
    return true;
  }

  void deliver(const boost::shared_ptr<JsonMessage>& message) {
    const size_t bytes = messageBytes(*message);
    shared_->addUndelivered(bytes);
    HostLink* link = &link_;
    boost::shared_ptr<Shared> shared = shared_;
    if (!link_.loop_.post([link, shared, message, bytes] {
          shared->removeUndelivered(bytes);
          if (!shared->cancelled) link->events_.linkMessage(link->id_, *message);
        })) {
      shared_->removeUndelivered(bytes);
    }
  }

  void postDropped() {
    HostLink* link = &link_;
    boost::shared_ptr<Shared> shared = shared_;
    (void)link_.loop_.post([link, shared] {
      if (!shared->cancelled) link->events_.linkDropped(link->id_);
    });
  }

  HostLink& link_;
  boost::shared_ptr<Shared> shared_;
  std::unique_ptr<ProcessInfo> info_;
  std::atomic<bool> abandoned_{false};
};

HostLink::HostLink(HostLoop& loop, Events& events, int id)
    : loop_(loop), events_(events), id_(id), shared_(new Shared) {}

HostLink::~HostLink() {
  (void)close();
  discardQueued();
}

void HostLink::discardQueued() {
  shared_->queue.clear([](JsonMessage* message) { delete message; });
}

bool HostLink::startup(std::unique_ptr<ProcessInfo> info) {
  (void)close();
  // A fresh shared state per link: blocks of the previous one keep theirs, cancelled.
  boost::shared_ptr<Shared> fresh(new (std::nothrow) Shared);
  if (!fresh) return false;
  discardQueued();
  shared_ = fresh;
  std::unique_ptr<Receiver> receiver(new Receiver(*this, shared_, std::move(info)));
  std::unique_ptr<Sender> sender(new Sender(shared_));
  if (!receiver->start()) {
    DLOG("Unable to start receive thread.");
    receiver->dispose();
    sender->dispose();
    return false;
  }
  receiver_ = std::move(receiver);
  if (!sender->start()) {
    DLOG("Unable to start send thread.");
    sender->dispose();
    (void)close();
    return false;
  }
  sender_ = std::move(sender);
  return true;
}

bool HostLink::queueMessage(JsonMessage* message) {
  if (shared_->queue.push(message)) return true;
  delete message;
  return false;
}

bool HostLink::close() {
  if (!sender_ && !receiver_) {
    return shared_->stream.close();
  }
  (void)shared_->closingEvent.set();
  (void)shared_->shutdownEvent.set();
  if (sender_) {
    (void)sender_->join();
    sender_.reset();
  }
  if (receiver_) {
    (void)receiver_->join();
    receiver_.reset();
  }
  shared_->cancelled = true;
  return shared_->stream.close();
}
