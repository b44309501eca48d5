// What a link hands to its user: every message the core sends, in order, and the end of a link
// that was not closed. Both are called on the main thread, through the posting facility, and
// never after CoreConnection::close has returned.
//
// A client may close or restart the link, or let go of its owner, from inside either call; it
// must not touch itself after doing so.
#pragma once

#include <boost/shared_ptr.hpp>

#include "JsonMessage.h"

class CoreLinkClient {
 public:
  virtual ~CoreLinkClient() = default;
  virtual void messageReceived(const boost::shared_ptr<JsonMessage>& message) = 0;
  virtual void linkDropped() = 0;
};
