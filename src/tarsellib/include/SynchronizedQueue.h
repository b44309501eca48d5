// A first-in first-out queue shared between threads, with an event that is set while it holds
// items, so a consumer can wait on it together with other descriptors (a shutdown event).
//
// Any thread may push and pop. The queue does not own what its items point to: whoever empties
// it (clear) or pops an item frees it.
//
//   SynchronizedQueue<JsonMessage*> q;
//   if (!q.push(m)) { delete m; }                       // false: out of memory
//   JsonMessage* m = nullptr;
//   if (q.pop(m, stop.descriptor())) { ...; delete m; } // false: stop fired or the wait failed
#pragma once

#include <list>
#include <new>
#include <vector>

#include "Event_posix.h"
#include "Log.h"
#include "Mutex_posix.h"

template <typename T>
class SynchronizedQueue {
 public:
  SynchronizedQueue() : available(true, false) {}
  // The event's pipe made later, by available.create() (see MultiWaitableEvent_posix).
  explicit SynchronizedQueue(MultiWaitableEvent_posix::Deferred)
      : available(true, false, MultiWaitableEvent_posix::deferred) {}
  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  // False only when the list node could not be allocated; the item is then not queued.
  [[nodiscard]] bool push(const T& item) {
    Synchronized guard(lock_);
    try {
      items_.push_back(item);
    } catch (const std::bad_alloc&) {
      return false;
    }
    available.set();
    return true;
  }

  // The same, first in line.
  [[nodiscard]] bool pushFront(const T& item) {
    Synchronized guard(lock_);
    try {
      items_.push_front(item);
    } catch (const std::bad_alloc&) {
      return false;
    }
    available.set();
    return true;
  }

  [[nodiscard]] bool pop_nowait(T& item) {
    Synchronized guard(lock_);
    if (items_.empty()) {
      return false;
    }
    item = items_.front();
    items_.pop_front();
    if (items_.empty()) {
      available.reset();
    }
    return true;
  }

  // Waits for an item, or for `extra` (null_descriptor: nothing extra). When both are ready at
  // once the extra descriptor wins, so a shutdown is not delayed by messages still queued.
  [[nodiscard]] bool pop(T& item, const MultiWaitableEvent_posix::descriptor_type& extra) {
    for (;;) {
      if (!waitForItem(extra)) {
        return false;
      }
      if (pop_nowait(item)) {
        return true;
      }
      // another consumer took it first
    }
  }

  // Waits until the queue holds an item (true; it may be gone again by the time the caller
  // looks) or `extra` fires (false), with the same rules as pop.
  [[nodiscard]] bool waitForItem(const MultiWaitableEvent_posix::descriptor_type& extra) {
    std::vector<MultiWaitableEvent_posix::descriptor_type> waits;
    waits.push_back(available.descriptor());
    if (extra != MultiWaitableEvent_posix::null_descriptor) {
      waits.push_back(extra);
    }
    const int which = MultiWaitableEvent_posix::wait(waits, -1);
    if (which == 0) {
      return true;
    }
    if (which == -1) {
      DLOG("Wait failed.");
    } else if (which != 1) {
      DLOG("Unknown error in wait.");
    }
    return false;
  }

  // Under the lock, hands every queued item to dispose (which frees it), empties the list and
  // resets `available`.
  template <typename Dispose>
  void clear(Dispose dispose) {
    Synchronized guard(lock_);
    for (T& item : items_) {
      dispose(item);
    }
    items_.clear();
    available.reset();
  }

  bool empty() {
    Synchronized guard(lock_);
    return items_.empty();
  }

  MultiWaitableEvent_posix available;  // manual reset; set while the queue is not empty

 private:
  Mutex_posix lock_;
  std::list<T> items_ GUARDED_BY(lock_);
};
