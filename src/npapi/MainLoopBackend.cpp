#include "MainLoopBackend.h"

MainLoopBackend::MainLoopBackend() : ready_(false, false) {}

void MainLoopBackend::schedule(MainThreadPoster::Instance, void (*run)(void*), void* data) {
  {
    Synchronized guard(lock_);
    calls_.emplace_back(run, data);
  }
  (void)ready_.set();
}

void MainLoopBackend::wake() { (void)ready_.set(); }

size_t MainLoopBackend::runPending(int timeoutMs) {
  (void)ready_.wait(timeoutMs);
  std::deque<std::pair<void (*)(void*), void*>> calls;
  {
    Synchronized guard(lock_);
    calls.swap(calls_);
  }
  // Outside the lock: a call may post again; that one runs at the next turn.
  for (const auto& call : calls) {
    call.first(call.second);
  }
  return calls.size();
}
