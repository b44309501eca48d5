#include "HostLink.h"

HostLink::HostLink(Events& events, int id, MainThreadPoster::Instance instance)
    : events_(events), id_(id), instance_(instance) {
  // One host process serves one page: every link of the session shares one budget.
  connection_.setBudget(PageBudget::of(instance));
}

HostLink::~HostLink() { (void)close(); }

bool HostLink::startup(std::unique_ptr<ProcessInfo> info) {
  untaken_.clear();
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
  untaken_.clear();
  return closed;
}

void HostLink::taken(uint64_t count) {
  while (count > 0 && !untaken_.empty()) {
    untaken_.pop_front();
    --count;
  }
}

void HostLink::deliver(const boost::shared_ptr<JsonMessage>& message, const WindowPlace& place) {
  // Kept before the message goes on: writing it may end the link.
  if (place) untaken_.push_back(place);
  messageReceived(message);
}

void HostLink::messageReceived(const boost::shared_ptr<JsonMessage>& message) {
  events_.linkMessage(id_, *message);
}

void HostLink::linkDropped() { events_.linkDropped(id_); }
