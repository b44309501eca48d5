#include "DeliveryWindow.h"

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Log.h"

namespace {

std::atomic<size_t> g_waiting{0};

}  // namespace

void DeliveryWindow::Ticket::release() {
  if (released_) return;
  released_ = true;
  window_->release(1, bytes_);
  --g_waiting;
}

void DeliveryWindow::Returns::add(Ticket& ticket) {
  if (ticket.released_) return;
  if (window_ != ticket.window_) {
    flush();
    window_ = ticket.window_;
  }
  ticket.released_ = true;
  ++messages_;
  bytes_ += ticket.bytes_;
  if (messages_ >= kMost) flush();
}

void DeliveryWindow::Returns::flush() {
  if (messages_ == 0) return;
  window_->release(messages_, bytes_);
  g_waiting -= messages_;
  messages_ = 0;
  bytes_ = 0;
}

size_t DeliveryWindow::waitingEverywhere() { return g_waiting.load(); }

DeliveryWindow::DeliveryWindow(boost::shared_ptr<PageBudget> page)
    : page_(std::move(page)), room_(true, false, MultiWaitableEvent_posix::deferred) {}

bool DeliveryWindow::create() { return room_.create(); }

void DeliveryWindow::destroy() {
  if (page_) page_->forgetWaiter(room_);
  Synchronized guard(lock_);  // release sets the event under the same lock
  room_.destroy();
}

bool DeliveryWindow::full() const {
  return messages_ != 0 && (messages_ >= kMaxMessages || bytes_ >= kMaxBytes);
}

bool DeliveryWindow::resumable() const {
  // Both limits must hold: at 512 messages but 40 MiB a paused reader stays paused until bytes
  // fall to 32 MiB.
  return messages_ <= kMaxMessages / 2 && bytes_ <= kMaxBytes / 2;
}

bool DeliveryWindow::linkHasRoom() {
  Synchronized guard(lock_);
  if (!paused_ && !full()) {
    return true;
  }
  paused_ = true;
  if (resumable()) {
    paused_ = false;
    return true;
  }
  // Under the lock: a release that makes the window resumable sets it after this.
  (void)room_.reset();
  return false;
}

bool DeliveryWindow::waitForWake(MultiWaitableEvent_posix& stop) {
  // The stop event is listed last: when both are ready, it wins.
  const std::vector<MultiWaitableEvent_posix::descriptor_type> waits = {room_.descriptor(),
                                                                        stop.descriptor()};
  if (MultiWaitableEvent_posix::wait(waits, -1) == 0) {
    return true;
  }
  if (page_) page_->forgetWaiter(room_);
  return false;
}

bool DeliveryWindow::waitForRoom(MultiWaitableEvent_posix& stop) {
  if (roomAfterAdmit_) {
    // Known from the last admit: tickets ending since then only made more room.
    roomAfterAdmit_ = false;
    return true;
  }
  for (;;) {
    if (linkHasRoom() && (!page_ || page_->heldRoom(room_))) {
      return true;
    }
    if (!waitForWake(stop)) {
      return false;
    }
  }
}

bool DeliveryWindow::reserveFrame(size_t bytes, MultiWaitableEvent_posix& stop) {
  if (!page_) {
    return true;
  }
  for (;;) {
    switch (page_->reserveFrame(bytes, room_)) {
      case PageBudget::Reserve::taken:
        return true;
      case PageBudget::Reserve::never:
        DLOG("A frame of %zu bytes is more than the page may hold (%zu); ending the link.", bytes,
             page_->limits().heldBytes);
        return false;
      case PageBudget::Reserve::wait:
        break;
    }
    if (page_->freeSpares()) {
      continue;  // the page's idle spares may be the room the frame waits for
    }
    if (!waitForWake(stop)) {
      return false;
    }
  }
}

void DeliveryWindow::releaseFrame(size_t bytes) {
  if (page_) page_->releaseFrame(bytes);
}

boost::shared_ptr<DeliveryWindow::Ticket> DeliveryWindow::admit(
    const boost::shared_ptr<DeliveryWindow>& window, size_t bytes) {
  bool linkRoom = false;
  {
    Synchronized guard(window->lock_);
    ++window->messages_;
    window->bytes_ += bytes;
    linkRoom = !window->paused_ && !window->full();
  }
  const bool pageRoom = !window->page_ || window->page_->addHeld(bytes);
  window->roomAfterAdmit_ = linkRoom && pageRoom;
  boost::shared_ptr<Ticket> ticket;
  try {
    ticket = boost::make_shared<Ticket>(window, bytes);  // one allocation with its count
  } catch (const std::bad_alloc&) {
    window->release(1, bytes);
    return ticket;
  }
  ++g_waiting;
  return ticket;
}

void DeliveryWindow::release(size_t messages, size_t bytes) {
  {
    Synchronized guard(lock_);
    messages_ -= messages;
    bytes_ -= bytes;
    if (paused_ && resumable()) {
      (void)room_.set();
    }
  }
  if (page_) page_->releaseHeld(messages, bytes);
}

size_t DeliveryWindow::messages() {
  Synchronized guard(lock_);
  return messages_;
}

size_t DeliveryWindow::bytes() {
  Synchronized guard(lock_);
  return bytes_;
}
