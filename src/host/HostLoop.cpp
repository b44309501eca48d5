/*
 * Waits in poll for three things at once: a wake, input, and room for output that is waiting. Each
 * turn runs the queued calls first, then flushes, then hands what was read to the input handler.
 * Other threads reach the loop through the wake descriptor, and the stop flag is looked at once
 * per turn, under the lock.
 */
#include "HostLoop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "Log.h"

HostLoop::HostLoop() : MainLoopBackend(MultiWaitableEvent_posix::deferred) {
  if (!create()) {
    DLOG("pipe2 failed: %s", strerror(errno));
    ::abort();
  }
}

HostLoop::~HostLoop() = default;

void HostLoop::stop() {
  {
    Synchronized guard(lock_);
    stopped_ = true;
  }
  // The flag is set first, so the turn this wake starts is sure to find it; the other way round,
  // the loop could look too early and go back to sleep.
  wake();
}

void HostLoop::run(int inputFd, const InputHandler& onInput, BrowserOutput* output) {
  char buffer[64 * 1024];
  for (;;) {
    {
      Synchronized guard(lock_);
      if (stopped_) {
        stopped_ = false;  // a stop ends one run
        return;
      }
    }
    const bool readInput = output == nullptr || !output->holdsInput();
    const bool watchOutput = output != nullptr && output->pending();
    // Input is always watched: a closed pipe reports its hang-up even when not read.
    struct pollfd fds[3] = {{wakeFd(), POLLIN, 0},
                            {inputFd, static_cast<short>(readInput ? POLLIN : 0), 0},
                            {watchOutput ? output->descriptor() : -1, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DLOG("poll failed: %s", strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      (void)runQueued();
    }
    // No null check is needed: poll ignores an entry with descriptor -1 and clears its revents.
    if (fds[2].revents != 0 && !output->flush()) return;
    if (fds[1].revents != 0) {
      if (!readInput) {
        // The browser closed its end while our answers wait: the page is gone.
        if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) return;
        continue;
      }
      const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the end of input. Data still in the pipe at a hang-up is read first, so the last
      // requests are handled.
      if (n <= 0) {
        if (n < 0) DLOG("Reading the browser's messages failed: %s", strerror(errno));
        return;
      }
      // A chunk follows no message boundaries; the handler must join the pieces itself.
      if (!onInput(buffer, static_cast<size_t>(n))) return;
    }
  }
}
