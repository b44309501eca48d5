// What a link hands to its user: every message the core sends, in order, and the end of a link
// that was not closed. Both are called on the main thread, through the posting facility, and
// never after CoreConnection::close has returned.
//
// A client may close or restart the link, or let go of its owner, from inside either call; it
// must not touch itself after doing so.
#pragma once

#include <boost/shared_ptr.hpp>

#include "DeliveryWindow.h"
#include "JsonMessage.h"

class CoreLinkClient {
 public:
  using WindowPlace = boost::shared_ptr<DeliveryWindow::Ticket>;

  virtual ~CoreLinkClient() = default;
  virtual void messageReceived(const boost::shared_ptr<JsonMessage>& message) = 0;
  // What the link calls for each message, with the message's place in the link's delivery
  // window. A client that hands the message on to a page elsewhere keeps the place until
  // that page has taken it, so the link stops reading while the page is a window behind; by
  // default the place is given back once messageReceived has returned.
  virtual void deliver(const boost::shared_ptr<JsonMessage>& message, const WindowPlace& place) {
    (void)place;
    messageReceived(message);
  }
  // A client that hands messages on to a page elsewhere by itself, and guards what it shares
  // with the main thread, says so (asked once per link): it then gets every message of the link
  // in deliverOnReader, on the receive thread as the message is read, with its place as
  // deliver gets it, and the main thread is not woken for it. The page's client does not:
  // script runs on the main thread only.
  virtual bool deliversOnReader() const { return false; }
  virtual void deliverOnReader(const boost::shared_ptr<JsonMessage>& message,
                               const WindowPlace& place) {
    (void)message;  // only called where deliversOnReader says so
    (void)place;
  }
  virtual void linkDropped() = 0;
};
