// The host's main loop: the one thread that reads the browser's messages, answers them and
// runs every block that worker threads post. It plays the part the browser's main thread plays
// for the plug-in: link state and page-facing state are touched here only. (The links' receive
// threads write their core's messages to the browser output themselves.)
//
//   HostLoop loop;
//   loop.post([] { ... });                 // any thread; runs on the loop's thread
//   loop.run(inputFd, onBytes, &output);   // until end of input, onBytes false, or stop()
//
// It is the posting facility's backend (MainThreadPoster::setBackend) as a program with a loop
// of its own has it, a MainLoopBackend, so the core links of the plug-in deliver here.
//
// Threads: run on the owning thread; post, schedule and stop from any thread. Blocks still
// queued when run returns are dropped without running.
#pragma once

#include <functional>

#include "BrowserOutput.h"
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
  // Returns at end of input (or a read error), when onInput says so, or after stop(). With an
  // output, what it holds is written whenever the descriptor takes more, and the run ends when
  // it fails; while it holds too much, no input is read (its end is still seen). Output that
  // starts to wait while the loop sleeps must wake it (BrowserOutput's wake).
  void run(int inputFd, const InputHandler& onInput, BrowserOutput* output = nullptr);

 private:
  Mutex_posix lock_;
  bool stopped_ GUARDED_BY(lock_) = false;
};
