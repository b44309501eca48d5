// Back-pressure between a link's receive thread and the main thread: the messages read from the
// core and not yet taken by the main thread (delivered, or cancelled) stay within a window of
// kMaxMessages messages or kMaxBytes bytes, whichever is reached first; one message larger than
// the window is always let through alone. While the window is full the receive thread stops
// reading, so a core that sends faster than the page runs blocks in its own socket, and the
// plug-in's memory stays within the window plus one frame.
//
//   boost::shared_ptr<DeliveryWindow> window(new DeliveryWindow);   // one per link
//   if (!window->create()) { ... no descriptor: the start fails ... }
//   if (!window->waitForRoom(shutdown)) return;     // receive thread; false once shutdown is set
//   auto ticket = DeliveryWindow::admit(window, bytes);  // goes with the posted task
//   // ... the task runs or is cancelled on the main thread; its ticket's end frees the room.
//
// Threads: the receive thread waits and admits; tickets end on any thread (the main thread,
// normally). Reading resumes once half the window is free again, so a page that takes one
// message at a time does not wake the receive thread for every one.
//
// With the page's budget (all links of the page together), a reader also waits while the page
// holds its figures, and a frame's block is reserved in the budget before it is made: a frame
// larger than the page may hold ends the link.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "Event_posix.h"
#include "Mutex_posix.h"
#include "PageBudget.h"

class DeliveryWindow {
 public:
  static constexpr size_t kMaxMessages = 1024;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // Holds its place in the window until destroyed.
  class Ticket {
   public:
    Ticket(const boost::shared_ptr<DeliveryWindow>& window, size_t bytes)
        : window_(window), bytes_(bytes) {}
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Gives the place back now (once); the ticket may then be freed on another thread.
    void release();

   private:
    friend class DeliveryWindow;
    boost::shared_ptr<DeliveryWindow> window_;
    size_t bytes_;
    bool released_ = false;
  };

  // Places of tickets given back together (main thread, one delivery task): one lock of the
  // window and one of the page for a run of them instead of two per message. A ticket added
  // counts as released; the places go back at flush, at most kMost at a time (so a page call
  // that runs a nested loop holds back no more than that), and when this goes.
  class Returns {
   public:
    static constexpr size_t kMost = 16;
    Returns() = default;
    ~Returns() { flush(); }
    Returns(const Returns&) = delete;
    Returns& operator=(const Returns&) = delete;
    void add(Ticket& ticket);
    void flush();

   private:
    boost::shared_ptr<DeliveryWindow> window_;
    size_t messages_ = 0;
    size_t bytes_ = 0;
  };

  // page may be null: the link's window alone.
  explicit DeliveryWindow(boost::shared_ptr<PageBudget> page = boost::shared_ptr<PageBudget>());
  DeliveryWindow(const DeliveryWindow&) = delete;
  DeliveryWindow& operator=(const DeliveryWindow&) = delete;

  // Makes the event the receive thread waits on. False (logged) when no descriptor is left.
  [[nodiscard]] bool create();
  // Receive thread, as it ends: the event goes (tickets may outlive the thread for long).
  void destroy();
  // True once there is room; false when stop is set first (or the wait failed).
  [[nodiscard]] bool waitForRoom(MultiWaitableEvent_posix& stop);
  // Receive thread: the next waitForRoom returns at once (the last admit left room).
  bool roomKnown() const { return roomAfterAdmit_; }
  static boost::shared_ptr<Ticket> admit(const boost::shared_ptr<DeliveryWindow>& window,
                                         size_t bytes);
  // Receive thread: room in the page for a frame's block of that many bytes; waits for it.
  // False (logged) when the page may never hold that much, or when stop is set first. Before
  // it waits, the page's idle spare blocks are freed: they may be the room the frame waits for.
  [[nodiscard]] bool reserveFrame(size_t bytes, MultiWaitableEvent_posix& stop);
  void releaseFrame(size_t bytes);
  // The largest frame the page may hold at all.
  size_t frameMost() const { return page_ ? page_->limits().heldBytes : SIZE_MAX; }

  size_t messages();  // tests
  size_t bytes();
  // Messages of every window read and not yet taken (tests).
  static size_t waitingEverywhere();

 private:
  void release(size_t messages, size_t bytes);
  // The link's own window: true when it has room; otherwise room_ is cleared for the wait.
  bool linkHasRoom();
  // Waits for room_ or stop: false when stop came (or the wait failed).
  bool waitForWake(MultiWaitableEvent_posix& stop);
  bool full() const REQUIRES(lock_);
  bool resumable() const REQUIRES(lock_);

  const boost::shared_ptr<PageBudget> page_;
  Mutex_posix lock_;
  size_t messages_ GUARDED_BY(lock_) = 0;
  size_t bytes_ GUARDED_BY(lock_) = 0;
  bool paused_ GUARDED_BY(lock_) = false;  // the receive thread waits for half the window
  MultiWaitableEvent_posix room_;           // set when a paused reader may go on
  // The last admit left room in the link's window and the page: the next waitForRoom need not
  // look (receive thread only, as admit and waitForRoom are; only it fills the window).
  bool roomAfterAdmit_ = false;
};
