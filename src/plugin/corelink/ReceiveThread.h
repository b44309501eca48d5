// The "Recv" thread of a link: starts the core process, reads frames and hands the messages to
// the main thread, where the link's client gets each in turn; when the link ends without close,
// posts the client's linkDropped. Messages read while an earlier hand-off has not run yet join
// it: one posted task (one main-thread wake-up) delivers all of them, in order.
//
// Threads: created, started, joined and deleted by CoreConnection on the main thread, which is
// also where the client lives and where the posted tasks run. The thread itself only copies
// shared pointers and posts, or hands a message to a client that takes it on this thread
// (CoreLinkClient::deliverOnReader).
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CoreConnection.h"
#include "CoreLinkClient.h"
#include "DeliveryWindow.h"
#include "JsonMessage.h"
#include "MainThreadPoster.h"
#include "Thread_posix.h"

class ReceiveThread : public Thread_posix {
 public:
  // Messages read by any link and not yet taken by the main thread (tests).
  static size_t waitingMessages();

  // Messages read and waiting for one posted task, which takes them all (shared with it).
  struct Handoff {
    using Item = std::pair<boost::shared_ptr<JsonMessage>, boost::shared_ptr<DeliveryWindow::Ticket>>;
    Mutex_posix lock;
    std::vector<Item> items GUARDED_BY(lock);
    bool posted GUARDED_BY(lock) = false;  // a task that will take items is pending
    // Small messages the page is done with (their tickets released), freed by the receive
    // thread where they were made
    // (a block freed on another thread costs both threads' allocators); at most kSpentBytes.
    std::vector<Item> spent GUARDED_BY(lock);
    size_t spentBytes GUARDED_BY(lock) = 0;
    static constexpr size_t kSpentFrom = 64 * 1024;  // messages this big are freed at once
    static constexpr size_t kSpentBytes = 256 * 1024;
  };

  // info may be null (nothing to start); it is owned from here on. client outlives the link.
  ReceiveThread(CoreConnection& connection, CoreConnection::CoreProcessInfo* info,
                CoreLinkClient* client, MainThreadPoster::Instance instance);
  void run() override;
  ~ReceiveThread() override;

  // Main thread, after the join and before delete: tasks still pending skip their client
  // calls (the client may be gone or reused by the next link).
  void cancel();
  // Before start: the delivery window's event. False (logged) without a descriptor.
  [[nodiscard]] bool createWindow();

 private:
  // The message takes its place in the window and waits for the next handOff.
  void deliverMessage(const boost::shared_ptr<JsonMessage>& message);
  // The messages delivered since the last one join the hand-off; the first posts its task.
  void handOff();
  // The messages the main thread handed back, freed here.
  void freeSpent();
  void deliverDropped();
  // The end of the link, posted unless close is under way.
  void requestDropped();

  CoreConnection& connection_;
  CoreConnection::CoreProcessInfo* info_;
  CoreLinkClient* client_;
  const bool onReader_;  // the client takes the messages on this thread
  MainThreadPoster::Instance instance_;
  // The posted tasks' owner: cancelled before this object goes, and asked by a delivery that a
  // page call interrupts by ending the link.
  MainThreadPoster::TaskOwner tasks_;
  // Shared with the posted tasks' tickets: messages read and not yet taken by the main thread.
  boost::shared_ptr<DeliveryWindow> window_;
  boost::shared_ptr<Handoff> handoff_;
  // The hand-off's spent messages while they are freed (receive thread only; keeps its room).
  std::vector<Handoff::Item> freeing_;
  // Delivered and not yet handed off (receive thread only): frames that were read together
  // are handed off together, with one post for them.
  std::vector<Handoff::Item> pending_;
  static constexpr size_t kPendingMost = 8;
};
