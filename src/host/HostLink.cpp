#include "HostLink.h"

#include <new>

#include "Log.h"

HostLink::HostLink(Events& events, int id, MainThreadPoster::Instance instance)
    : events_(events), id_(id), instance_(instance) {
  // One host process serves one page: every link of the session shares one budget.
  connection_.setBudget(PageBudget::of(instance));
}

HostLink::~HostLink() { (void)close(); }

bool HostLink::startup(std::unique_ptr<ProcessInfo> info) {
  // The earlier link's receive thread adds places until it is joined: they go after that.
  if (started_) (void)close();
  started_ = true;
  return connection_.startup(info.release(), this, instance_);
}

bool HostLink::queueMessage(JsonMessage* message) {
  // The page's own path: written at once when nothing waits, and the queue is capped.
  if (connection_.enqueue(message)) return true;
  delete message;
  return false;
}

bool HostLink::close() {
  const bool closed = connection_.close();
  std::deque<WindowPlace> places;  // released outside the lock
  {
    Synchronized guard(lock_);
    places.swap(untaken_);
  }
  return closed;
}

size_t HostLink::untaken() {
  Synchronized guard(lock_);
  return untaken_.size();
}

void HostLink::taken(uint64_t count) {
  std::deque<WindowPlace> places;  // released outside the lock: a release may wake the reader
  {
    Synchronized guard(lock_);
    while (count > 0 && !untaken_.empty()) {
      places.push_back(std::move(untaken_.front()));
      untaken_.pop_front();
      --count;
    }
  }
}

void HostLink::keep(const WindowPlace& place) {
  if (!place) return;
  Synchronized guard(lock_);
  try {
    untaken_.push_back(place);
  } catch (const std::bad_alloc&) {
    // Its room is given back at once: the page then holds one more than the window counts.
  }
}

void HostLink::deliver(const boost::shared_ptr<JsonMessage>& message, const WindowPlace& place) {
  // Kept before the message goes on: writing it may end the link.
  keep(place);
  messageReceived(message);
}

void HostLink::deliverOnReader(const boost::shared_ptr<JsonMessage>& message,
                               const WindowPlace& place) {
  if (connection_.closingEvent.is_set()) {
    // As a hand-off that close cancels: the page asked for the end.
    DLOG("Skipping receive callback because callbacks are cancelled.");
    return;
  }
  keep(place);
  messageReceived(message);
}

void HostLink::messageReceived(const boost::shared_ptr<JsonMessage>& message) {
  events_.linkMessage(id_, *message);
}

void HostLink::linkDropped() { events_.linkDropped(id_); }
