#include "CoreConnection.h"

#include <sys/time.h>

#include <cstdint>
#include <new>

#include "CoreInstanceConfig.h"
#include "CoreLaunch.h"
#include "Log.h"
#include "ReceiveThread.h"
#include "SendThread.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

// Wraps at 2^32, which the caller's unsigned subtraction tolerates: a start at 4294967290 and an
// end at 4 still give 10 ms.
uint32_t wallClockMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
}

}  // namespace

namespace {

// A link's spare block counts in its page's budget.
class BudgetSpareRoom : public BlockCache::Room {
 public:
  explicit BudgetSpareRoom(boost::shared_ptr<PageBudget> page) : page_(std::move(page)) {}
  bool hold(size_t bytes, std::weak_ptr<BlockCache> holder) override {
    return page_->holdSpare(bytes, std::move(holder));
  }
  void let(size_t bytes) override { page_->releaseFrame(bytes); }

 private:
  const boost::shared_ptr<PageBudget> page_;
};

std::shared_ptr<BlockCache::Room> spareRoomOf(const boost::shared_ptr<PageBudget>& page) {
  if (!page) return nullptr;
  return std::shared_ptr<BlockCache::Room>(new (std::nothrow) BudgetSpareRoom(page));
}

}  // namespace

CoreConnection::CoreConnection()
    : closingEvent(true, false),
      initEvent(true, false, MultiWaitableEvent_posix::deferred),
      shutdownEvent(true, false, MultiWaitableEvent_posix::deferred),
      queue(MultiWaitableEvent_posix::deferred),
      stream(shutdownEvent),
      budget_(new PageBudget(PageBudget::builtLimits())) {
  DLOG("Called.");
  stream.setSpareRoom(spareRoomOf(budget_));
}

CoreConnection::~CoreConnection() {
  DLOG("Called.");
  discardQueued();
}

void CoreConnection::setBudget(boost::shared_ptr<PageBudget> budget) {
  // Only while the connection's own budget holds nothing.
  if (budget && queuedBytes_.load() == 0 && !holdsLink_ && receiver == nullptr) {
    budget_ = std::move(budget);
    stream.setSpareRoom(spareRoomOf(budget_));
  }
}

void CoreConnection::releaseQueued(size_t bytes) {
  queuedBytes_ -= bytes;
  if (budget_) budget_->releaseQueued(bytes);
}

void CoreConnection::discardQueued() {
  queue.clear([](JsonMessage* message) { delete message; });
  // Nothing else adds meanwhile: the main thread does that, and the send thread is gone.
  releaseQueued(queuedBytes_.load());
}

bool CoreConnection::createEvents() {
  // The chain stops at the first failure, so the destroy calls below also run on events that were
  // not created.
  if (initEvent.create() && shutdownEvent.create() && queue.available.create()) {
    return true;
  }
  DLOG("Unable to create the link's events.");
  initEvent.destroy();
  shutdownEvent.destroy();
  queue.available.destroy();
  return false;
}

namespace {

size_t textBytes(const JsonMessage& message) {
  return message.json.size() + message.className.size();
}

}  // namespace

bool CoreConnection::sendNow(std::string_view json, std::string_view className,
                             uint32_t version) {
  const bool sent = sendNowLocked(json, className, version);
  if (flushWanted_) {
    postFlush();
  }
  return sent;
}

bool CoreConnection::sendNowLocked(std::string_view json, std::string_view className,
                                   uint32_t version) {
  if (!initOk.load() || !stream.connected() || shutdownEvent.is_set()) {
    return false;
  }
  // What the queue would refuse is not started here either: its unsent end would be queued
  // past the cap.
  if (!admitted(json.size() + className.size())) {
    return false;
  }
  if (!writer_.tryLock()) {
    return false;  // the send thread is writing (or waiting for room to write)
  }
  Synchronized writing(writer_, Synchronized::adopt);
  if (!queue.empty()) {
    return false;
  }
  jsonframe::FrameParts frame;
  jsonframe::prepareParts(json, className, version, frame);
  if (frame.count != jsonframe::FrameParts::kParts) {
    return false;  // a frame that cannot go out whole is never started here
  }
  const size_t total = frame.bytes();
  if (gathers(total)) {
    // What is gathered may yet be queued as a rest: it stays within the queue's room.
    if (batch_.size() + total > kGatherMost || !admitted(batch_.size() + total)) {
      flushGatheredLocked();
      if (!queue.empty()) return false;  // a rest went to the send thread: this goes after it
    }
    if (gather(frame)) {
      ++sentAtOnce_;
      return true;
    }
  }
  // Whatever is gathered goes before this frame.
  if (!batch_.empty()) {
    flushGatheredLocked();
    if (!queue.empty() || shutdownEvent.is_set()) {
      return false;
    }
  }
  sentThisTurn_ = true;
  if (total <= kOnePartMost && appendFrame(frame)) {
    // One part for the socket instead of six: a small frame costs less copied than described.
    flushGatheredLocked();
    ++sentAtOnce_;
    return true;
  }
  int written = stream.writePartsNow(frame.parts, frame.count);
  if (written != jsonframe::FrameParts::kParts && frame.bytes() != total &&
      frame.bytes() >= kWaitForCoreBytes && waitForCore_) {
    // A core that is reading takes a big rest about as fast as it could be copied: waiting
    // for it keeps a second copy of the message out of memory (it would still be alive while
    // the reply is read). A core that does not keep up gets the rest copied after that time.
    written = stream.writePartsWithin(frame.parts, frame.count,
                                      static_cast<int>(frame.bytes() / kWaitPerMillisecond) + 1);
  }
  if (written == jsonframe::FrameParts::kParts) {
    ++sentAtOnce_;
    return true;
  }
  if (frame.bytes() == total) {
    return false;  // nothing went out: the message is queued
  }
  // The frame's start is out: its end must be the next bytes on the socket. Only that end is
  // copied, and the page's text is not kept.
  handOverTail(frame.parts, frame.count);
  ++sentAtOnce_;
  ++tailsHandedOver_;
  return true;
}

bool CoreConnection::writeNextQueued() {
  // The writer's role before the message: the main thread's direct sends then never pass a
  // message this thread has taken and not yet written.
  Synchronized writing(writer_);
  JsonMessage* message = nullptr;
  if (!queue.pop_nowait(message)) {
    return true;
  }
  dequeued(*message);
  const bool sent = message->frameTail
                        ? stream.writeBytes(message->json.data(), static_cast<int>(message->json.size()))
                        : sendMessage(*message);
  delete message;
  return sent;
}

bool CoreConnection::gathers(size_t frameBytes) const {
  return frameBytes <= kGatherFrameMost && (!batch_.empty() || (sentThisTurn_ && tasksRun_));
}

bool CoreConnection::gather(const jsonframe::FrameParts& frame) {
  if (!appendFrame(frame)) return false;
  // Written at the end of this turn, by a task posted once the writer's role is let go (a
  // backend may run it at once).
  flushWanted_ = !flushPosted_;
  return true;
}

void CoreConnection::postFlush() {
  flushWanted_ = false;
  flushPosted_ = true;  // before the post: a task run at once clears it
  bool posted = false;
  try {
    posted = flushTasks_.post(instance_, [this] {
      flushPosted_ = false;
      turnPassed();
      flushGathered();
    });
  } catch (const std::bad_alloc&) {
  }
  if (!posted) {
    flushPosted_ = false;
    flushGathered();  // no task to write them later: now
  }
}

bool CoreConnection::appendFrame(const jsonframe::FrameParts& frame) {
  const size_t before = batch_.size();
  try {
    for (int i = 0; i < frame.count; ++i) {
      batch_.append(static_cast<const char*>(frame.parts[i].iov_base), frame.parts[i].iov_len);
    }
  } catch (const std::bad_alloc&) {
    batch_.resize(before);  // only whole frames are gathered
    return false;
  }
  return true;
}

void CoreConnection::turnPassed() {
  sentThisTurn_ = false;
  tasksRun_ = true;
}

void CoreConnection::flushGathered() {
  if (batch_.empty()) return;
  Synchronized writing(writer_);
  flushGatheredLocked();
}

void CoreConnection::flushGatheredLocked() {
  if (batch_.empty()) return;
  if (stream.connected() && !shutdownEvent.is_set()) {
    struct iovec part = {batch_.data(), batch_.size()};
    if (stream.writePartsNow(&part, 1) != 1) {
      // The socket is full: the rest goes to the send thread, before anything queued later.
      handOverTail(&part, 1);
      ++tailsHandedOver_;
    }
  }
  batch_.clear();
}

void CoreConnection::handOverTail(const struct iovec* parts, int count) {
  JsonMessage* tail = new (std::nothrow) JsonMessage;
  try {
    if (tail != nullptr) {
      tail->json = MessageText(jsonframe::unwritten(parts, count));
      tail->frameTail = true;
      const size_t bytes = tail->json.size();
      // Its text was admitted whole before the write began; the tail is within that.
      queuedBytes_ += bytes;
      if (budget_) budget_->forceQueued(bytes);
      if (queue.pushFront(tail)) return;
      releaseQueued(bytes);
    }
  } catch (const std::bad_alloc&) {
  }
  delete tail;
  // No memory for the tail: a cut frame would corrupt the link, so end it instead.
  (void)signalShutdown();
}

bool CoreConnection::admitted(size_t bytes) const {
  // The main thread is the only one that adds, so the check and the add cannot be overtaken.
  return budget_ && queuedBytes_.load() + bytes <= kMaxQueuedBytes &&
         budget_->queuedBytes() + bytes <= budget_->limits().queuedBytes;
}

bool CoreConnection::push(JsonMessage* message) {
  // What was gathered went to the socket before anything is queued after it.
  flushGathered();
  const size_t bytes = textBytes(*message);
  if (!budget_ || !budget_->takeQueued(bytes)) {
    return false;
  }
  queuedBytes_ += bytes;
  if (!queue.push(message)) {
    releaseQueued(bytes);
    return false;
  }
  return true;
}

bool CoreConnection::enqueue(JsonMessage* message) {
  if (sendNow(message->json, message->className, message->version)) {
    delete message;
    return true;
  }
  // On false the message was not taken and the caller still has to free it.
  return admitted(textBytes(*message)) && push(message);
}

bool CoreConnection::send(std::string_view json, std::string_view className, uint32_t version) {
  if (sendNow(json, className, version)) {
    return true;
  }
  // Tested before the copy is made, so a large text that would be refused costs no allocation.
  if (!admitted(json.size() + className.size())) {
    return false;
  }
  JsonMessage* message = new (std::nothrow) JsonMessage;
  try {
    if (message != nullptr) {
      message->json = MessageText(json);
      message->className.assign(className);
      message->version = version;
      if (push(message)) {
        return true;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  // Reached when the allocation gave null, a copy threw or push refused; a queued message has
  // already returned above and belongs to the queue.
  delete message;
  return false;
}

void CoreConnection::dequeued(const JsonMessage& message) { releaseQueued(textBytes(message)); }

bool CoreConnection::startup(CoreProcessInfo* info, CoreLinkClient* client,
                             MainThreadPoster::Instance instance) {
  DLOG("Starting up connection.");
  (void)close();
  DLOG("About to (re)initialize connection.");
  closingEvent.reset();
  initEvent.reset();
  shutdownEvent.reset();
  initOk = false;
  discardQueued();
  if (!budget_ || !budget_->takeLink()) {
    delete info;
    return false;
  }
  holdsLink_ = true;
  instance_ = instance;
  if (!startThreads(info, client, instance)) {
    // Nothing runs: the link, and the descriptors of its events, go back.
    releaseLink();
    initEvent.destroy();
    shutdownEvent.destroy();
    queue.available.destroy();
    return false;
  }
  return true;
}

void CoreConnection::releaseLink() {
  if (!holdsLink_) return;
  budget_->releaseLink();
  holdsLink_ = false;
}

bool CoreConnection::startThreads(CoreProcessInfo* info, CoreLinkClient* client,
                                  MainThreadPoster::Instance instance) {
  if (!createEvents()) {
    delete info;
    return false;
  }
  receiver = new (std::nothrow) ReceiveThread(*this, info, client, instance);
  if (receiver == nullptr) {
    DLOG("Unable to create receive thread.");
    delete info;
    return false;
  }
  if (!receiver->createWindow()) {
    receiver->disposeUnstarted();
    delete receiver;
    receiver = nullptr;
    return false;
  }
  sender = new (std::nothrow) SendThread(*this);
  if (sender == nullptr) {
    DLOG("Unable to create send thread.");
    receiver->disposeUnstarted();
    delete receiver;
    receiver = nullptr;
    return false;
  }
  if (!receiver->start()) {
    DLOG("Unable to start receive thread.");
    receiver->disposeUnstarted();
    sender->disposeUnstarted();
    delete receiver;
    delete sender;
    receiver = nullptr;
    sender = nullptr;
    return false;
  }
  if (!sender->start()) {
    DLOG("Unable to start send thread.");
    sender->disposeUnstarted();
    delete sender;
    sender = nullptr;
    (void)signalShutdown();
    (void)receiver->join();
    receiver->cancel();
    delete receiver;
    receiver = nullptr;
    return false;
  }
  DLOG("Connection started successfully.");
  return true;
}

bool CoreConnection::close() {
  DLOG("Enter.");
  if (!closingEvent.set()) {
    DLOG("Unable to set closing event.");
    return false;
  }
  const bool linked = sender != nullptr || receiver != nullptr;
  // What the page sent before it closed goes out as if it had been written at once.
  flushGathered();
  batch_ = std::string();
  flushPosted_ = false;
  sentThisTurn_ = false;
  if (linked) {
    if (!signalShutdown()) {
      DLOG("Unable to set shutdown event.");
      return false;
    }
    if (sender != nullptr) {
      DLOG("About to join sender.");
      (void)sender->join();
      DLOG("Came back from join sender.");
      delete sender;
      DLOG("Deleted sender.");
      sender = nullptr;
    }
    if (receiver != nullptr) {
      DLOG("About to join receiver.");
      (void)receiver->join();
      DLOG("Came back from join receiver.");
      // Blocks it posted may still be waiting for the main thread; they reach the thread
      // object through a plain pointer, so they must see this before it goes.
      receiver->cancel();
      delete receiver;
      DLOG("Deleted receiver.");
      receiver = nullptr;
    }
  }
  const bool result = stream.close();
  // Nothing is sent any more: what the page queued goes now, not at the next start.
  discardQueued();
  if (linked) {
    initEvent.destroy();
    shutdownEvent.destroy();
    queue.available.destroy();
  }
  releaseLink();
  closingEvent.reset();
  DLOG("Return.");
  return result;
}

bool CoreConnection::signalShutdown() {
  DLOG("Setting shutdown event.");
  return shutdownEvent.set();
}

bool CoreConnection::_initConnection(CoreProcessInfo* info) {
  initOk = false;
  if (!startCoreProcess(info)) {
    DLOG("Unable to start Core process.");
  } else {
    initOk = true;
  }
  // Set after a failure too, or the send thread would wait on until shutdown. initOk is stored
  // first, so whoever wakes on the event reads the final result.
  if (!initEvent.set()) {
    DLOG("Unable to signal connection startup.");
  }
  return initOk;
}

bool CoreConnection::waitForInit() {
  const std::vector<MultiWaitableEvent_posix::descriptor_type> waits = {
      initEvent.descriptor(), shutdownEvent.descriptor()};
  const int which = MultiWaitableEvent_posix::wait(waits, -1);
  // Index 0 is initEvent, by its place in waits. The event alone only says that the attempt is
  // over, so initOk decides whether it worked.
  return which == 0 && initOk.load();
}

bool CoreConnection::startCoreProcess(CoreProcessInfo* info) {
  const std::string configPath = CoreLaunch::instanceConfigPath();
  CoreInstanceConfig config;
  std::string components;
  CoreLaunch::addInstanceEntries(config, components);
  DLOG("included components path: %s", components.c_str());

  const uint32_t started = wallClockMs();
  const bool result = stream.startProcess(info->executable, info->arguments, configPath, config,
                                          info->directoryLock.get());
  // The core holds the lock now; this copy is no longer needed.
  info->directoryLock.reset();
  const uint32_t ended = wallClockMs();
  DLOG("Starting Python process took %u ms.", ended - started);
  return result;
}

// The caller must hold writer, or this frame could mix with one that sendNow is writing.
bool CoreConnection::sendMessage(const JsonMessage& message) {
  return jsonframe::writeFrame(stream, message);
}

bool CoreConnection::receiveMessage(JsonMessage& message, jsonframe::BodyRoom* room) {
  return jsonframe::readFrame(stream, message, room);
}
