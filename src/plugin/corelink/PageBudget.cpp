/*
 * Keeps one shared set of counters per page, found by instance, and admits or refuses links,
 * queued bytes and held bytes against fixed limits. Queued bytes are an atomic counter, while the
 * other counters share one lock. Frames being read, delivered messages and spare blocks all add to
 * the same held total, so each one slows the others. A caller refused for lack of held room leaves
 * its event behind; a release sets the events and empties the list, and the caller must then ask
 * again.
 */
#include "PageBudget.h"

#include <algorithm>
#include <map>
#include <new>

#include <boost/weak_ptr.hpp>

#include "Log.h"

namespace {

struct Registry {
  Mutex_posix lock;
  // Weak, so the map keeps no budget alive: it ends with its last outside owner, and the next
  // lookup makes a new one.
  std::map<MainThreadPoster::Instance, boost::weak_ptr<PageBudget>> pages GUARDED_BY(lock);
};

Registry& registry() {
  static Registry* instance = new Registry;  // lives for the process
  return *instance;
}

}  // namespace

PageBudget::Limits PageBudget::builtLimits() {
  return Limits{TARSEL_PAGE_MAX_LINKS, TARSEL_PAGE_MAX_QUEUED_BYTES, TARSEL_PAGE_MAX_HELD_BYTES,
                TARSEL_PAGE_MAX_HELD_MESSAGES};
}

PageBudget::PageBudget(const Limits& limits) : limits_(limits) {
  Synchronized guard(lock_);
  waiters_.reserve(limits.links);  // one per receive thread: registering never allocates
}

boost::shared_ptr<PageBudget> PageBudget::of(MainThreadPoster::Instance instance) {
  Registry& r = registry();
  Synchronized guard(r.lock);
  try {
    // Adds an empty entry for a new instance; an empty or expired pointer locks to null, and both
    // lead to a new budget.
    boost::weak_ptr<PageBudget>& slot = r.pages[instance];
    boost::shared_ptr<PageBudget> budget = slot.lock();
    if (!budget) {
      budget.reset(new PageBudget(builtLimits()));
      slot = budget;
    }
    return budget;
  } catch (const std::bad_alloc&) {
    DLOG("Unable to make the page's budget: out of memory.");
    return boost::shared_ptr<PageBudget>();
  }
}

void PageBudget::forget(MainThreadPoster::Instance instance) {
  Registry& r = registry();
  Synchronized guard(r.lock);
  // Owners of the old budget keep using it; only later lookups are cut off from it.
  r.pages.erase(instance);
}

bool PageBudget::takeLink() {
  Synchronized guard(lock_);
  if (links_ >= limits_.links) {
    DLOG("The page has %zu links, as many as it may have; start refused.", links_);
    return false;
  }
  ++links_;
  return true;
}

void PageBudget::releaseLink() {
  Synchronized guard(lock_);
  --links_;
}

size_t PageBudget::links() {
  Synchronized guard(lock_);
  return links_;
}

bool PageBudget::takeQueued(size_t bytes) {
  // A release between this check and the addition only lowers the total, so at worst a text that
  // would just have fitted is refused.
  if (queued_.load() + bytes > limits_.queuedBytes) {
    return false;
  }
  queued_ += bytes;
  return true;
}

void PageBudget::releaseQueued(size_t bytes) { queued_ -= bytes; }

bool PageBudget::heldRoom(MultiWaitableEvent_posix& wake) {
  Synchronized guard(lock_);
  if (heldBytes_ < limits_.heldBytes && heldMessages_ < limits_.heldMessages) {
    return true;
  }
  registerWaiter(wake);
  return false;
}

// With a limit of 100 and 70 held, 120 gives never, 40 gives wait (110 is over) and 30 is taken,
// filling the limit exactly.
PageBudget::Reserve PageBudget::reserveFrame(size_t bytes, MultiWaitableEvent_posix& wake) {
  Synchronized guard(lock_);
  if (bytes > limits_.heldBytes) {
    return Reserve::never;
  }
  if (heldBytes_ + bytes > limits_.heldBytes) {
    registerWaiter(wake);
    return Reserve::wait;
  }
  heldBytes_ += bytes;
  return Reserve::taken;
}

void PageBudget::releaseFrame(size_t bytes) {
  Synchronized guard(lock_);
  heldBytes_ -= bytes;
  wakeWaiters();
}

bool PageBudget::holdSpare(size_t bytes, std::weak_ptr<BlockCache> holder) {
  Synchronized guard(lock_);
  if (!waiters_.empty() || heldBytes_ + bytes > limits_.heldBytes) return false;
  // Weak pointers have no equality; two that neither order before the other share one owner, which
  // holds even for expired ones.
  const auto same = [&holder](const std::weak_ptr<BlockCache>& other) {
    return !other.owner_before(holder) && !holder.owner_before(other);
  };
  if (std::find_if(spareHolders_.begin(), spareHolders_.end(), same) == spareHolders_.end()) {
    spareHolders_.erase(
        std::remove_if(spareHolders_.begin(), spareHolders_.end(),
                       [](const std::weak_ptr<BlockCache>& h) { return h.expired(); }),
        spareHolders_.end());
    try {
      spareHolders_.push_back(std::move(holder));
    } catch (const std::bad_alloc&) {
      return false;  // not listed, so it could not be freed for a frame: not kept
    }
  }
  heldBytes_ += bytes;
  return true;
}

bool PageBudget::freeSpares() {
  std::vector<std::weak_ptr<BlockCache>> holders;
  {
    Synchronized guard(lock_);
    // The list starts afresh; a cache is listed again when its next spare is admitted.
    holders.swap(spareHolders_);
  }
  // Outside the lock: each gives its count back through releaseFrame.
  bool freed = false;
  for (const std::weak_ptr<BlockCache>& holder : holders) {
    const std::shared_ptr<BlockCache> cache = holder.lock();
    if (cache != nullptr && cache->freeSpare()) freed = true;
  }
  return freed;
}

bool PageBudget::addHeld(size_t bytes) {
  Synchronized guard(lock_);
  // Added without a check, so the total may pass the limit; heldRoom then refuses until enough is
  // released.
  heldBytes_ += bytes;
  ++heldMessages_;
  return heldBytes_ < limits_.heldBytes && heldMessages_ < limits_.heldMessages;
}

void PageBudget::releaseHeld(size_t messages, size_t bytes) {
  Synchronized guard(lock_);
  heldBytes_ -= bytes;
  heldMessages_ -= messages;
  wakeWaiters();
}

void PageBudget::forgetWaiter(MultiWaitableEvent_posix& wake) {
  Synchronized guard(lock_);
  // The list holds plain pointers, so an event destroyed while still listed would be set after its
  // end.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &wake), waiters_.end());
}

size_t PageBudget::heldBytes() {
  Synchronized guard(lock_);
  return heldBytes_;
}

size_t PageBudget::heldMessages() {
  Synchronized guard(lock_);
  return heldMessages_;
}

void PageBudget::registerWaiter(MultiWaitableEvent_posix& wake) {
  // Cleared first, under the lock: a release after this sets it, so the wait cannot miss it.
  (void)wake.reset();
  if (std::find(waiters_.begin(), waiters_.end(), &wake) == waiters_.end()) {
    waiters_.push_back(&wake);  // within the capacity reserved: one per link
  }
}

void PageBudget::wakeWaiters() {
  for (MultiWaitableEvent_posix* wake : waiters_) {
    (void)wake->set();
  }
  // Clearing keeps the reserved capacity, so later registrations still need no allocation.
  waiters_.clear();
}
