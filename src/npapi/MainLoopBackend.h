// A main loop for the posting facility in a program without a browser: posted calls queue
// here until the program's main thread runs them.
//
//   MainLoopBackend loop;
//   MainThreadPoster::setBackend(&loop);
//   while (running) loop.runPending(1000);  // the main thread
//
// Threads: schedule from any thread; runPending and wake on the main thread (wake from any).
// The backend must outlive every post made while it is set.
#pragma once

#include <deque>
#include <utility>

#include "Event_posix.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

class MainLoopBackend : public MainThreadPoster::Backend {
 public:
  MainLoopBackend();
  MainLoopBackend(const MainLoopBackend&) = delete;
  MainLoopBackend& operator=(const MainLoopBackend&) = delete;

  void schedule(MainThreadPoster::Instance instance, void (*run)(void*), void* data) override;
  // Waits up to timeoutMs (-1: no limit) for a call or a wake, then runs every call queued by
  // then, in order. Returns how many ran.
  size_t runPending(int timeoutMs);
  // Ends the wait of runPending early.
  void wake();

 private:
  Mutex_posix lock_;
  std::deque<std::pair<void (*)(void*), void*>> calls_ GUARDED_BY(lock_);
  Event_posix ready_;
};
