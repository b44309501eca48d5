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
    Synchronized guard(lock);
    try {
      items.push_back(item);
    } catch (const std::bad_alloc&) {
      return false;
    }
    available.set();
    return true;
  }

  [[nodiscard]] bool pop_nowait(T& item) {
    Synchronized guard(lock);
    if (items.empty()) {
      return false;
    }
    item = items.front();
    items.pop_front();
    if (items.empty()) {
      available.reset();
    }
    return true;
  }

  // Waits for an item, or for `extra` (null_descriptor: nothing extra). When both are ready at
  // once the extra descriptor wins, so a shutdown is not delayed by messages still queued.
  [[nodiscard]] bool pop(T& item, const MultiWaitableEvent_posix::descriptor_type& extra) {
    std::vector<MultiWaitableEvent_posix::descriptor_type> waits;
    waits.push_back(available.descriptor());
    if (extra != MultiWaitableEvent_posix::null_descriptor) {
      waits.push_back(extra);
    }
    for (;;) {
      const int which = MultiWaitableEvent_posix::wait(waits, -1);
      if (which == 0) {
        if (pop_nowait(item)) {
          return true;
        }
        continue;  // another consumer took it first
      }
      if (which == 1) {
        return false;
      }
      if (which == -1) {
        DLOG("Wait failed.");
      } else {
        DLOG("Unknown error in wait.");
      }
      return false;
    }
  }

  // Under the lock, hands every queued item to dispose (which frees it), empties the list and
  // resets `available`.
  template <typename Dispose>
  void clear(Dispose dispose) {
    Synchronized guard(lock);
    for (T& item : items) {
      dispose(item);
    }
    items.clear();
    available.reset();
  }

  bool empty() {
    Synchronized guard(lock);
    return items.empty();
  }

  std::list<T> items;
  Mutex_posix lock;
  MultiWaitableEvent_posix available;  // manual reset; set while items is not empty
};
