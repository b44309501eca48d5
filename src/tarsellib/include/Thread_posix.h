// Base class of the worker threads. The system thread is created by the constructor and waits
// until start(); a subclass thus finishes its own construction before run() begins.
//
// Owner rules: construct and start on the owning thread (the browser's main thread); join a
// joinable thread before deleting it; never touch a detached thread after a successful start
// (it deletes itself when run returns); never delete a thread that was created and not started
// (disposeUnstarted first). When the system thread cannot be made (logged), start returns false
// and the object, with no thread behind it, may be deleted at once, detached or not.
//
//   class Sender : public Thread_posix {
//    public:
//     Sender() : Thread_posix("Send", false) {}
//     void run() override { DLOG("working"); }   // the line carries ">Send]"
//   };
//   Sender* t = new Sender;
//   if (t->start()) { (void)t->join(); }
//   delete t;
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "Event_posix.h"

class Thread_posix {
 public:
  Thread_posix(const std::string& name, bool detached);
  virtual ~Thread_posix();
  Thread_posix(const Thread_posix&) = delete;
  Thread_posix& operator=(const Thread_posix&) = delete;

  virtual void run() = 0;

  // False when the system thread could not be made: nothing runs.
  [[nodiscard]] bool start();
  [[nodiscard]] bool join();  // logs "Unable to join thread %s." on failure (or no thread)
  bool created() const { return created_; }
  [[noreturn]] void exit(int code);  // on the thread itself
  // For an object never started: lets the waiting system thread end without running run(), and
  // joins it, so the object can be deleted. Joinable threads only.
  void disposeUnstarted();

  static void* threadStart(void* arg);

  // Thread names: the name of a Thread_posix thread, else "0x" + the pthread id in lowercase hex.
  static bool ensureTls();
  static std::string getCurrentThreadName();

  const std::string& getName() const { return name_; }

  static pthread_key_t tlsKey;
  static std::atomic<bool> tlsKeyExists;

 private:
  Event_posix startEvent_;
  std::string name_;
  bool detached_;
  bool created_ = false;  // the system thread exists
  std::atomic<bool> abandoned_{false};
  pthread_t thread_;
};
