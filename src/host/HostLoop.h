// The host's main loop: the one thread that reads the browser's messages, answers them and
// runs every block that worker threads post. It plays the part the browser's main thread plays
// for the plug-in: link state and page-facing state are touched here only.
//
//   HostLoop loop;
//   loop.post([] { ... });                 // any thread; runs on the loop's thread
//   loop.run(inputFd, onBytes);            // until end of input, onBytes false, or stop()
//
// It is also the posting facility's backend (MainThreadPoster::setBackend), so the core links
// of the plug-in deliver here.
//
// Threads: run on the owning thread; post, schedule and stop from any thread. Blocks still
// queued when run returns are dropped without running.
#pragma once

#include <deque>
#include <functional>

#include "Event_posix.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

class HostLoop : public MainThreadPoster::Backend {
 public:
  using Block = std::function<void()>;
  // Called with each read from the input; false ends the loop.
  using InputHandler = std::function<bool(const char* data, size_t length)>;

  HostLoop();   // aborts when the wake-up event cannot be made
  ~HostLoop() override;
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // False only when the block could not be queued (out of memory).
  bool post(Block block);
  // Ends the current run, or the next one if none is running.
  void stop();
  // The posting facility's main thread is this loop.
  void schedule(MainThreadPoster::Instance instance, void (*run)(void*), void* data) override;
  // Returns at end of input (or a read error), when onInput says so, or after stop().
  void run(int inputFd, const InputHandler& onInput);

 private:
  void runPosted();

  // Set by post and stop, cleared by the loop before it runs what was posted.
  MultiWaitableEvent_posix wake_{false, false, MultiWaitableEvent_posix::deferred};
  Mutex_posix lock_;
  std::deque<Block> posted_ GUARDED_BY(lock_);
  bool stopped_ GUARDED_BY(lock_) = false;
};
