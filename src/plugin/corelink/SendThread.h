// The "Send" thread of a link: waits until the core is started, then pops messages from the
// connection's queue and writes each as one frame, until shutdown or a failed write.
//
// Threads: created, started, joined and deleted by CoreConnection on the main thread; run() on
// its own thread.
#pragma once

#include "Thread_posix.h"

class CoreConnection;

class SendThread : public Thread_posix {
 public:
  explicit SendThread(CoreConnection& connection);
  void run() override;
  ~SendThread() override;

 private:
  CoreConnection& connection_;
};
