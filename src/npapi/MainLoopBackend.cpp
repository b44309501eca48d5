#include "MainLoopBackend.h"

#include <new>
#include <utility>

MainLoopBackend::MainLoopBackend() : ready_(false, false) {}

MainLoopBackend::MainLoopBackend(MultiWaitableEvent_posix::Deferred)
    : ready_(false, false, MultiWaitableEvent_posix::deferred) {}

void MainLoopBackend::schedule(MainThreadPoster::Instance, void (*run)(void*), void* data) {
  // The facility keeps the task pending until it runs or its instance is gone; a call lost
  // here (out of memory) is such a task that never runs.
  try {
    (void)post([run, data] { run(data); });
  } catch (const std::bad_alloc&) {
  }
}

bool MainLoopBackend::post(Call call) {
  {
    Synchronized guard(lock_);
    try {
      calls_.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  (void)ready_.set();
  return true;
}

void MainLoopBackend::wake() { (void)ready_.set(); }

size_t MainLoopBackend::runPending(int timeoutMs) {
  (void)ready_.wait(timeoutMs);
  return runCalls();
}

size_t MainLoopBackend::runQueued() {
  (void)ready_.reset();  // before taking the calls: a post after it wakes the next wait
  return runCalls();
}

size_t MainLoopBackend::runCalls() {
  std::deque<Call> calls;
  {
    Synchronized guard(lock_);
    calls.swap(calls_);
  }
  // Outside the lock: a call may post again; that one runs at the next turn.
  for (Call& call : calls) {
    call();
  }
  return calls.size();
}
