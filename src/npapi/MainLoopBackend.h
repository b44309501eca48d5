// The posting facility's backend for a program whose main thread runs a loop of its own:
// posted calls queue here until that thread runs them. plumo-host's HostLoop is built on it
// (the plug-in's backend is the browser's NPN_PluginThreadAsyncCall); a unit test without
// either uses it alone.
//
//   MainLoopBackend loop;
//   MainThreadPoster::setBackend(&loop);
//   while (running) loop.runPending(1000);   // a loop that only runs what is posted
//
//   poll({loop.wakeFd(), other...});         // a loop that waits on more descriptors
//   loop.runQueued();
//
// Threads: schedule, post and wake from any thread; runPending and runQueued on the main
// thread. The backend must outlive every post made while it is set.
#pragma once

#include <deque>
#include <functional>

#include "Event_posix.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

class MainLoopBackend : public MainThreadPoster::Backend {
 public:
  using Call = std::function<void()>;

  MainLoopBackend();  // aborts when its wake-up event cannot be made
  // Made by create(), later, for a program that reports that failure in its own words.
  explicit MainLoopBackend(MultiWaitableEvent_posix::Deferred);
  MainLoopBackend(const MainLoopBackend&) = delete;
  MainLoopBackend& operator=(const MainLoopBackend&) = delete;

  // False (logged) when the wake-up event cannot be made.
  [[nodiscard]] bool create() { return ready_.create(); }

  void schedule(MainThreadPoster::Instance instance, void (*run)(void*), void* data) override;
  // Queues call for the main thread. False only when it could not be queued (out of memory).
  [[nodiscard]] bool post(Call call);
  // Waits up to timeoutMs (-1: no limit) for a call or a wake, then runs every call queued by
  // then, in order. Returns how many ran.
  size_t runPending(int timeoutMs);
  // Runs every call queued now, without waiting, in order. Returns how many ran.
  size_t runQueued();
  // Ends the wait of runPending (or a poll on wakeFd) early.
  void wake();
  // Readable while a call or a wake is waiting; runQueued takes it.
  int wakeFd() const { return ready_.readFd(); }

 private:
  size_t runCalls();

  Mutex_posix lock_;
  std::deque<Call> calls_ GUARDED_BY(lock_);
  MultiWaitableEvent_posix ready_;  // automatic reset
};
