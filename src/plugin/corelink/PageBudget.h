// What all the links of one page may hold together: live links, text queued for the cores, and
// messages (and frames being read) held for the page. Each link's own caps still hold; these
// bound a page that simply opens more links, so its memory stays under a fixed figure whatever
// the page and its cores do. The figures are build settings (TARSEL_PAGE_*).
//
//   boost::shared_ptr<PageBudget> page = PageBudget::of(instance);   // main thread
//   if (!page->takeLink()) { ... the start fails ... }   ...   page->releaseLink();
//   if (!page->takeQueued(bytes)) { ... sendMessage returns false ... }
//   // receive thread: page->heldRoom(wake) before a frame, page->reserveFrame(n, wake) before
//   // a big frame's block; tickets of delivered messages call addHeld / releaseHeld.
//
// A receive thread that finds no room registers its own event (wake) and waits on it; a release
// that makes room sets every registered event once. Registrations are one-shot and taken back
// with forget before the event goes.
//
// Threads: of() and forget() on the main thread; the rest on any thread (one lock, never held
// while waiting). A page's links share one object (boost::shared_ptr), which the links and the
// Core objects keep alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Event_posix.h"
#include "JsonMessage.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

class PageBudget {
 public:
  struct Limits {
    size_t links;
    size_t queuedBytes;
    size_t heldBytes;
    size_t heldMessages;
  };
  // The build's figures.
  static Limits builtLimits();

  enum class Reserve { taken, wait, never };

  explicit PageBudget(const Limits& limits);
  PageBudget(const PageBudget&) = delete;
  PageBudget& operator=(const PageBudget&) = delete;

  // The budget of a page (an NPP in the plug-in, the session in plumo-host); made at first use.
  static boost::shared_ptr<PageBudget> of(MainThreadPoster::Instance instance);
  // The instance is gone: a later page under the same handle gets a budget of its own.
  static void forget(MainThreadPoster::Instance instance);

  const Limits& limits() const { return limits_; }

  // Live links: false (logged) when the page has all it may have.
  [[nodiscard]] bool takeLink();
  void releaseLink();
  size_t links();

  // Text queued to be sent, all links together. takeQueued is called on the main thread only,
  // so its check cannot be overtaken; releases come from any thread.
  [[nodiscard]] bool takeQueued(size_t bytes);
  void releaseQueued(size_t bytes);
  // Text already admitted in a check of its own (the unsent end of a frame begun at once).
  void forceQueued(size_t bytes) { queued_ += bytes; }
  size_t queuedBytes() const { return queued_.load(); }

  // Receive thread, before it reads a frame: true when the page holds less than its figures;
  // otherwise wake is registered and false.
  [[nodiscard]] bool heldRoom(MultiWaitableEvent_posix& wake);
  // Receive thread, before a frame's block takes bytes: taken; wait (wake registered); or never
  // (more than the page may hold at all).
  [[nodiscard]] Reserve reserveFrame(size_t bytes, MultiWaitableEvent_posix& wake);
  void releaseFrame(size_t bytes);
  // A link's spare block kept for its next big frame: true (counted as held) only when it fits
  // now and no frame waits for room; given back with releaseFrame.
  [[nodiscard]] bool holdSpare(size_t bytes, std::weak_ptr<BlockCache> holder);
  // Receive thread, before it waits for room: frees the page's idle spares (true when there
  // were any); their counts come back through releaseFrame.
  [[nodiscard]] bool freeSpares();
  // A message handed to the page and not yet taken.
  // True when the page still has room after this (what heldRoom would say now).
  bool addHeld(size_t bytes);
  void releaseHeld(size_t bytes) { releaseHeld(1, bytes); }
  void releaseHeld(size_t messages, size_t bytes);  // messages taken together, bytes in all
  // Takes a registration back (the waiter stops waiting).
  void forgetWaiter(MultiWaitableEvent_posix& wake);

  size_t heldBytes();     // tests
  size_t heldMessages();

 private:
  void registerWaiter(MultiWaitableEvent_posix& wake) REQUIRES(lock_);
  void wakeWaiters() REQUIRES(lock_);

  const Limits limits_;
  std::atomic<size_t> queued_{0};
  Mutex_posix lock_;
  size_t links_ GUARDED_BY(lock_) = 0;
  size_t heldBytes_ GUARDED_BY(lock_) = 0;
  size_t heldMessages_ GUARDED_BY(lock_) = 0;
  std::vector<MultiWaitableEvent_posix*> waiters_ GUARDED_BY(lock_);
  std::vector<std::weak_ptr<BlockCache>> spareHolders_ GUARDED_BY(lock_);
};
