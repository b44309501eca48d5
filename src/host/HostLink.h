// One page Core object's link to one core process, in plumo-host. The same pieces as the
// plug-in's CoreConnection (process stream, frame codec, outgoing queue, "Send" and "Recv"
// threads, the events that stop them), with the host's loop instead of the browser's main
// thread: the receive thread posts each message and the dropped notice to the loop, which hands
// them to the link's Events.
//
// Back-pressure: the receive thread stops reading from the core while more than
// kMaxUndelivered bytes of its messages are posted and not yet handed on, so a core that
// writes faster than the browser reads fills its socket, not the host's memory.
//
// Threads: constructed, started, closed and destroyed on the loop's thread. Blocks a link posts
// carry a cancel flag that close sets after joining, so none touches a closed link.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Event_posix.h"
#include "HostLoop.h"
#include "JsonMessage.h"
#include "Mutex_posix.h"
#include "ProcessStream_posix.h"
#include "SynchronizedQueue.h"

class HostLink {
 public:
  constexpr static size_t kMaxUndelivered = 8 * 1024 * 1024;

  struct ProcessInfo {
    std::string executable;
    std::vector<std::string> arguments;  // after the program path
  };
  // Called on the loop's thread.
  class Events {
   public:
    virtual ~Events() = default;
    virtual void linkMessage(int link, const JsonMessage& message) = 0;
    virtual void linkDropped(int link) = 0;
  };

  HostLink(HostLoop& loop, Events& events, int id);
  ~HostLink();  // closes
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Ends any previous link, discards queued messages, starts the threads; the core is started
  // on the receive thread. False when the threads could not be started.
  [[nodiscard]] bool startup(std::unique_ptr<ProcessInfo> info);
  // Queues a message (owned from here on); false when out of memory.
  [[nodiscard]] bool queueMessage(JsonMessage* message);
  // Stops both threads, joins them and closes the socket (the core sees end of input). Any
  // number of times.
  bool close();

  int id() const { return id_; }

 private:
  class Sender;
  class Receiver;
  struct Shared;  // what posted blocks and the threads share

  void discardQueued();

  HostLoop& loop_;
  Events& events_;
  const int id_;
  boost::shared_ptr<Shared> shared_;  // a new one per start
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;
};
