// Events for the plug-in's threads.
//
// Event_posix: mutex + condition variable, manual or automatic reset, timed waits.
// MultiWaitableEvent_posix: backed by a pipe, so one poll can wait on several events and plain
// descriptors (a socket) at once.
//
// Both may be set, reset and waited on from any thread; they must outlive every wait on them.
// Unexpected failures of the underlying calls are fatal (CodeLoggerAbort).
//
//   Event_posix done(true, false);         // manual reset, initially clear
//   if (done.wait(500) == -2) { ... }       // 0 = signalled, -2 = timed out
//
//   MultiWaitableEvent_posix stop(true, false);
//   std::vector<MultiWaitableEvent_posix::descriptor_type> w = {
//       {&stop, stop.readFd()}, {nullptr, socketFd}};
//   int i = MultiWaitableEvent_posix::wait(w, -1);  // index fired, -2 timeout, -1 error/hang-up
#pragma once

#include <atomic>
#include <vector>

#include <pthread.h>

#include "Mutex_posix.h"
#include "ScopedFd.h"

class Event_posix {
 public:
  Event_posix(bool manualReset, bool initiallySet);
  ~Event_posix();
  Event_posix(const Event_posix&) = delete;
  Event_posix& operator=(const Event_posix&) = delete;

  bool set();    // always true
  bool reset();  // always true
  // timeoutMs -1: no timeout; any other value (negative too) is a timeout. 0 or -2.
  int wait(int timeoutMs);
  // Whether it is set now, without waiting or taking it (a manual-reset event's state).
  [[nodiscard]] bool is_set() const { return state_.load(); }

 private:
  Mutex_posix mutex_;
  pthread_cond_t cond_;
  std::atomic<bool> state_{false};
  bool manualReset_ = false;
};

class MultiWaitableEvent_posix {
 public:
  // One entry of a multiple wait: an event with its read descriptor, or a plain descriptor with
  // a null event.
  struct descriptor_type {
    MultiWaitableEvent_posix* event = nullptr;
    int descriptor = -1;

    descriptor_type() = default;
    descriptor_type(MultiWaitableEvent_posix* e, int d) : event(e), descriptor(d) {}
    bool operator==(const descriptor_type& o) const {
      return event == o.event && descriptor == o.descriptor;
    }
    bool operator!=(const descriptor_type& o) const { return !(*this == o); }
  };
  static const descriptor_type null_descriptor;  // {nullptr, -1}: no extra descriptor

  // Made at once; a failure to get the pipe is fatal.
  MultiWaitableEvent_posix(bool manualReset, bool initiallySet);
  // Made by create(), later: for events whose descriptors only a running link may hold, where
  // running out of descriptors must fail the start, not abort the process.
  enum Deferred { deferred };
  MultiWaitableEvent_posix(bool manualReset, bool initiallySet, Deferred);
  ~MultiWaitableEvent_posix();

  // Gets the pipe (set if the event was made initially set). False, with one log line, when
  // none could be had. True at once when it exists. Not while another thread uses the event.
  [[nodiscard]] bool create();
  // Gives the pipe back; the event is as never created (clear). Not while another thread uses
  // it. Until create, set and reset do nothing and return false, and is_set is false.
  void destroy();
  bool created() const { return read_.valid(); }
  MultiWaitableEvent_posix(const MultiWaitableEvent_posix&) = delete;
  MultiWaitableEvent_posix& operator=(const MultiWaitableEvent_posix&) = delete;

  [[nodiscard]] bool is_set();
  bool set();    // true (false only when not created)
  bool reset();  // true (false only when not created)
  // Any negative timeout waits without limit. 0 when woken, -2 on timeout.
  int wait(int timeoutMs);
  // The index of the entry that fired (the last ready one in vector order), -2 on timeout, -1
  // when an entry reported an error or hang-up before any entry was found ready.
  static int wait(const std::vector<descriptor_type>& entries, int timeoutMs);
  // True for a manual event; for an automatic one, whether this caller consumed the set state.
  [[nodiscard]] bool should_wake();
  // Takes the pipe's one byte and clears the state. The caller holds the lock and has seen the
  // event set.
  void drain_pipe();

  // A descriptor_type for this event.
  descriptor_type descriptor() { return descriptor_type(this, read_.get()); }
  // Put into a descriptor_type (or a poll) to wait on this event with others; -1 until created.
  int readFd() const { return read_.get(); }

  // Called by each set that sets the event, after it is set, outside the event's lock: for a
  // wait that cannot watch the pipe (a blocking read its owner can interrupt). One hook; null
  // removes it. Only while no other thread uses the event.
  using SetHook = void (*)(void* context);
  void onSet(SetHook hook, void* context) {
    hook_ = hook;
    hookContext_ = context;
  }

 private:
  Mutex_posix mutex_;
  ScopedFd read_;
  ScopedFd write_;
  bool manualReset_ = false;
  bool initiallySet_ = false;
  // Set exactly while the pipe holds its one byte; written under mutex_, read without it.
  std::atomic<bool> state_{false};
  SetHook hook_ = nullptr;
  void* hookContext_ = nullptr;
};
