// The link between one Core object and one core process: the process stream, the queue of
// outgoing messages, the "Send" and "Recv" threads and the events that coordinate them.
//
// Threads: constructed, started, closed and destroyed on the browser's main thread (never two
// of those at once). _initConnection runs on the receive thread, waitForInit on the send
// thread, signalShutdown on any of the three; the queue has its own lock. enqueue (main thread)
// may write to the socket itself, waiting only for a big frame's rest and then no longer than
// copying it would take: `writer_` decides who writes (lock order: writer_, then the queue's
// lock). Small frames of one main-thread turn after the first one written at once are gathered
// (main thread only) and written together by a task posted for the turn's end.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "Event_posix.h"
#include "CoreLinkClient.h"
#include "JsonMessage.h"
#include "MainThreadPoster.h"
#include "PageBudget.h"
#include "ProcessStream_posix.h"
#include "ScopedFd.h"
#include "SynchronizedQueue.h"

class ReceiveThread;
class SendThread;

class CoreConnection {
 public:
  // How to start the core; created on the heap by the caller, owned by the receive thread.
  // How to start the core (made by CoreLaunch::prepare).
  struct CoreProcessInfo {
    std::string executable;
    std::vector<std::string> arguments;  // after the program path, in order
    ScopedFd directoryLock;  // the core directory's shared lock, handed to the core; may be empty
  };

  CoreConnection();
  // Does not close: the owner calls close first. Frees messages still queued.
  ~CoreConnection();
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;

  // Ends any previous link, empties the queue, starts both threads and returns at once; info
  // (may be null: nothing to start) is owned from here on, whatever the result. The client gets
  // the link's messages and its end, posted for instance; it must outlive the link (close).
  // True when both threads are running.
  [[nodiscard]] bool startup(CoreProcessInfo* info, CoreLinkClient* client,
                             MainThreadPoster::Instance instance);
  // Joins the sender, then the receiver (cancelling the receiver's posted blocks), then closes
  // the stream, frees what is still queued and gives back the events' descriptors. False only
  // when the stream did not close cleanly.
  bool close();
  // Main thread, before the first send or start: the budget the link shares with the other
  // links of its page (until then it has one of its own, of the same figures).
  void setBudget(boost::shared_ptr<PageBudget> budget);
  const boost::shared_ptr<PageBudget>& budget() const { return budget_; }
  // Makes the events a link waits on; a connection holds no descriptor before, and gives them
  // back when a link closes. False (logged) when there are no descriptors left. startup calls
  // it; a caller that must tell that failure from others calls it first.
  [[nodiscard]] bool createEvents();

  // Main thread: sends a message. When nothing is queued and the send thread is not writing,
  // the frame is written at once from the given texts (a big rest while the core takes it, see
  // kWaitForCoreBytes; what the socket does not take is copied for the send thread, first in
  // line; small frames after the first of a turn are gathered, see kGatherFrameMost);
  // otherwise a copy is queued for the send thread. False past kMaxQueuedBytes of
  // queued text (or the page's figure for all its links), or out of memory.
  [[nodiscard]] bool send(std::string_view json, std::string_view className, uint32_t version);
  // The same for a message of the caller's, owned from here on when true (queued as it is).
  [[nodiscard]] bool enqueue(JsonMessage* message);
  // Send thread, once the queue holds a message: takes the first and writes it. False when the
  // link can no longer be written.
  [[nodiscard]] bool writeNextQueued();
  // Frames the main thread wrote itself, whole or in part (tests; main thread only).
  size_t sentAtOnce() const { return sentAtOnce_; }
  size_t tailsHandedOver() const { return tailsHandedOver_; }
  // Tests: hands a big frame's rest over at once, as when the core does not keep up.
  void neverWaitForCoreForTesting() { waitForCore_ = false; }
  // Main thread: a posted task of this link runs (a turn of the main thread has passed since
  // what was written at once before it). The receive thread's hand-off says so too.
  void turnPassed();
  // Frames gathered and not yet written (tests; main thread only).
  size_t gatheredBytes() const { return batch_.size(); }
  // Send thread: a message taken from the queue no longer counts.
  void dequeued(const JsonMessage& message);
  size_t queuedBytes() const { return queuedBytes_.load(); }
  // What a core that does not read may make the page queue.
  static constexpr size_t kMaxQueuedBytes = size_t{256} << 20;
  // A rest of a frame this big that the socket did not take at once is written by the main
  // thread while the core takes it, waiting at most a millisecond per kWaitPerMillisecond
  // bytes (about what copying it would cost), before what is left is copied.
  static constexpr size_t kWaitForCoreBytes = size_t{1} << 20;
  static constexpr size_t kWaitPerMillisecond = size_t{1} << 20;
  // Frames up to kGatherFrameMost bytes are gathered after the first of a turn, and written
  // at the turn's end or once kGatherMost bytes are gathered: one system call and one wake-up
  // of the core for a burst, instead of one per message.
  static constexpr size_t kGatherFrameMost = size_t{64} << 10;
  static constexpr size_t kGatherMost = size_t{256} << 10;
  // A frame written at once up to this size is copied into one part first.
  static constexpr size_t kOnePartMost = size_t{4} << 10;
  bool signalShutdown();

  // Receive thread: starts the core process and sets initEvent either way.
  bool _initConnection(CoreProcessInfo* info);
  // Send thread: true once the core is started, false when shutdown came first.
  bool waitForInit();
  bool startCoreProcess(CoreProcessInfo* info);

  bool sendMessage(const JsonMessage& message);  // send thread
  // receive thread; room, when given, is asked before a big frame takes its block
  bool receiveMessage(JsonMessage& message, jsonframe::BodyRoom* room = nullptr);

  Event_posix closingEvent;               // set while close runs
  MultiWaitableEvent_posix initEvent;     // the start attempt is over
  MultiWaitableEvent_posix shutdownEvent; // stops both threads
  std::atomic<bool> initOk{false};        // written before initEvent is set
  SynchronizedQueue<JsonMessage*> queue;  // Core.sendMessage pushes, the send thread pops
  ProcessStream_posix stream;             // bound to shutdownEvent

 private:
  void discardQueued();
  // Main thread: the direct send of enqueue and send. False when the message must be queued
  // instead.
  [[nodiscard]] bool sendNow(std::string_view json, std::string_view className, uint32_t version);
  // sendNow's part under the writer's role; may ask for a flush task (flushWanted_).
  [[nodiscard]] bool sendNowLocked(std::string_view json, std::string_view className,
                                   uint32_t version);
  // Posts the task that writes what is gathered (or writes it now when none can be posted).
  void postFlush();
  // The unwritten end of a frame (or of the gathered frames), first in the queue; the link
  // ends when there is no memory.
  void handOverTail(const struct iovec* parts, int count);
  // Main thread, writer_ held: whether this frame joins the gathered ones, and joining it.
  bool gathers(size_t frameBytes) const;
  [[nodiscard]] bool gather(const jsonframe::FrameParts& frame);
  [[nodiscard]] bool appendFrame(const jsonframe::FrameParts& frame);  // whole, or not at all
  // Main thread: writes the gathered frames (what the socket does not take goes to the send
  // thread, first in line); dropped once shutdown is set.
  void flushGathered();
  void flushGatheredLocked() REQUIRES(writer_);
  bool admitted(size_t bytes) const;  // room in the queue for that much more text
  [[nodiscard]] bool push(JsonMessage* message);

  // Gives the queue's text back to the page's budget.
  void releaseQueued(size_t bytes);
  // startup's part after the page's link is taken: events, then both threads.
  [[nodiscard]] bool startThreads(CoreProcessInfo* info, CoreLinkClient* client,
                                  MainThreadPoster::Instance instance);
  void releaseLink();

  boost::shared_ptr<PageBudget> budget_;
  bool holdsLink_ = false;  // one of the page's live links is this one's (main thread)
  // Held by whoever writes a frame: the send thread from before it takes a message until it
  // is written, the main thread while it writes one at once. Lock order: writer, then queue.
  Mutex_posix writer_;
  ReceiveThread* receiver = nullptr;
  SendThread* sender = nullptr;
  std::atomic<size_t> queuedBytes_{0};  // json and className bytes in the queue
  size_t sentAtOnce_ = 0;
  size_t tailsHandedOver_ = 0;
  bool waitForCore_ = true;  // main thread only
  // Gathering (main thread only). The first posted task of the link to run shows that the
  // main thread's loop runs them: only then are frames gathered (a browser that never runs
  // them would leave them unsent).
  MainThreadPoster::Instance instance_ = nullptr;
  std::string batch_;          // whole frames, in order, not yet written
  bool sentThisTurn_ = false;  // a frame went out at once since the last turnPassed
  bool tasksRun_ = false;      // a posted task of this connection has run
  bool flushPosted_ = false;   // a task that writes batch_ is pending
  bool flushWanted_ = false;   // frames were gathered and no such task is pending yet
  MainThreadPoster::TaskOwner flushTasks_;  // cancelled with the connection
};
