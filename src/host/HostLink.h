// One page Core object's link to one core process, in plumo-host: the plug-in's own
// CoreConnection (process stream, frame codec, queue, "Send" and "Recv" threads), with the
// host's loop as the main thread of the posting facility. The link's messages reach the
// session's Events on the link's receive thread, as they are read (the session writes them to
// the browser from there: no hop through the loop); its drop comes on the loop's thread.
//
// Threads: constructed, started, closed and destroyed on the loop's thread; taken there too.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "CoreConnection.h"
#include "CoreLinkClient.h"
#include "JsonMessage.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

class HostLink : public CoreLinkClient {
 public:
  using ProcessInfo = CoreConnection::CoreProcessInfo;
  class Events {
   public:
    virtual ~Events() = default;
    // On the link's receive thread (or the loop's thread): several links call it at once.
    virtual void linkMessage(int link, const JsonMessage& message) = 0;
    // On the loop's thread.
    virtual void linkDropped(int link) = 0;
  };

  // instance: the key the link's posted calls are filed under (one per host process).
  HostLink(Events& events, int id, MainThreadPoster::Instance instance);
  ~HostLink() override;  // closes
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Ends any previous link, discards queued messages, starts the threads; the core is started
  // on the receive thread. False when the threads could not be started.
  [[nodiscard]] bool startup(std::unique_ptr<ProcessInfo> info);
  // Queues a message (owned from here on); false when out of memory.
  [[nodiscard]] bool queueMessage(JsonMessage* message);
  // Stops both threads and closes the socket (the core sees end of input). Any number of times.
  bool close();

  int id() const { return id_; }

  // The page has taken this many more of the link's messages (in order): their places in
  // the delivery window are given back. Counts beyond what was handed over are ignored.
  void taken(uint64_t count);
  size_t untaken();

  void messageReceived(const boost::shared_ptr<JsonMessage>& message) override;
  void deliver(const boost::shared_ptr<JsonMessage>& message, const WindowPlace& place) override;
  bool deliversOnReader() const override { return true; }
  void deliverOnReader(const boost::shared_ptr<JsonMessage>& message,
                       const WindowPlace& place) override;
  void linkDropped() override;

 private:
  Events& events_;
  const int id_;
  MainThreadPoster::Instance instance_;
  void keep(const WindowPlace& place);

  // Messages handed to the page and not yet taken by it: the core is read no further while
  // they fill the window, the plug-in's back-pressure carried across the browser. Added to by
  // the receive thread, taken from on the loop's.
  Mutex_posix lock_;
  std::deque<WindowPlace> untaken_ GUARDED_BY(lock_);
  bool started_ = false;  // loop's thread
  CoreConnection connection_;
};
