// Children whose link is closed while they still run are reaped as soon as they end, on a
// "Reap" thread that exists only while some are pending. Never signals them.
//
// Threads: any thread may hand a child over; the reaper's own thread logs nothing, so it may be
// stopped during static destruction (library unload).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace process_reaper {
// Reaps pid as soon as it ends.
void reapWhenEnded(pid_t pid);
// Children handed over and not reaped yet (tests).
size_t pendingCount();
// Handed-over children watched without a pidfd (the kernel had none, or no descriptor was
// left), polled instead (tests).
size_t polledCount();
// Stops the reaper thread, leaving any pending children unreaped (library unload).
void shutdown();
}  // namespace process_reaper
