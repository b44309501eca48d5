// The host's main loop: the one thread that reads the browser's messages, answers them and
// runs every block that worker threads post. It plays the part the browser's main thread plays
// for the plug-in: link state and page-facing state are touched here only.
//
//   HostLoop loop;
//   loop.post([] { ... });                 // any thread; runs on the loop's thread
//   loop.run(inputFd, onBytes);            // until end of input, onBytes false, or stop()
//
// It is the posting facility's backend (MainThreadPoster::setBackend) as a program with a loop
// of its own has it, a MainLoopBackend, so the core links of the plug-in deliver here.
//
// Threads: run on the owning thread; post, schedule and stop from any thread. Blocks still
// queued when run returns are dropped without running.
#pragma once

#include <functional>

#include "MainLoopBackend.h"
#include "Mutex_posix.h"

class HostLoop : public MainLoopBackend {
 public:
  using Block = Call;
  // Called with each read from the input; false ends the loop.
  using InputHandler = std::function<bool(const char* data, size_t length)>;

  HostLoop();   // aborts when the wake-up event cannot be made
  ~HostLoop() override;
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // Ends the current run, or the next one if none is running.
  void stop();
  // Returns at end of input (or a read error), when onInput says so, or after stop().
  void run(int inputFd, const InputHandler& onInput);

 private:
  Mutex_posix lock_;
  bool stopped_ GUARDED_BY(lock_) = false;
};
