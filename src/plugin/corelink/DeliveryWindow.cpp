/*
 * Counts the messages and bytes admitted and not yet given back, and holds the reader while they
 * fill the window. waitForRoom checks for room, admit charges a message, and the end of its Ticket
 * takes the charge off through release, which wakes a paused reader. Counts and pause flag change
 * under lock_; the total over all windows is a separate atomic.
 */
#include "DeliveryWindow.h"

#include <atomic>
#include <new>
#include <vector>

#include <boost/make_shared.hpp>

namespace {

std::atomic<size_t> g_waiting{0};

}  // namespace

DeliveryWindow::Ticket::~Ticket() {
  // The ticket's own pointer keeps the window alive through this call, even when it is the last
  // one.
  window_->release(bytes_);
  --g_waiting;
}

size_t DeliveryWindow::waitingEverywhere() { return g_waiting.load(); }

DeliveryWindow::DeliveryWindow() : room_(true, false, MultiWaitableEvent_posix::deferred) {}

bool DeliveryWindow::create() { return room_.create(); }

void DeliveryWindow::destroy() {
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

bool DeliveryWindow::waitForRoom(MultiWaitableEvent_posix& stop) {
  for (;;) {
    {
      Synchronized guard(lock_);
      if (!paused_ && !full()) {
        return true;
      }
      if (!paused_) {
        paused_ = true;
        (void)room_.reset();
      }
      if (resumable()) {
        paused_ = false;
        return true;
      }
    }
    // A release after the lock is given back sets room_, so this wait cannot miss it. The stop
    // event is listed last: when both are ready, it wins.
    const std::vector<MultiWaitableEvent_posix::descriptor_type> waits = {room_.descriptor(),
                                                                          stop.descriptor()};
    // Index 0 is room_; the stop event or a failed wait ends the loop.
    if (MultiWaitableEvent_posix::wait(waits, -1) != 0) {
      return false;
    }
  }
}

boost::shared_ptr<DeliveryWindow::Ticket> DeliveryWindow::admit(
    const boost::shared_ptr<DeliveryWindow>& window, size_t bytes) {
  {
    Synchronized guard(window->lock_);
    ++window->messages_;
    window->bytes_ += bytes;
  }
  boost::shared_ptr<Ticket> ticket;
  try {
    ticket = boost::make_shared<Ticket>(window, bytes);  // one allocation with its count
  } catch (const std::bad_alloc&) {
    // No ticket exists to undo the charge, so it is taken back here and the caller gets a null
    // pointer.
    window->release(bytes);
    return ticket;
  }
  ++g_waiting;
  return ticket;
}

void DeliveryWindow::release(size_t bytes) {
  Synchronized guard(lock_);
  --messages_;
  bytes_ -= bytes;
  if (paused_ && resumable()) {
    (void)room_.set();
  }
}

size_t DeliveryWindow::messages() {
  Synchronized guard(lock_);
  return messages_;
}

size_t DeliveryWindow::bytes() {
  Synchronized guard(lock_);
  return bytes_;
}
