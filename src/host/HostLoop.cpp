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
  wake();
}

void HostLoop::run(int inputFd, const InputHandler& onInput) {
  char buffer[64 * 1024];
  for (;;) {
    {
      Synchronized guard(lock_);
      if (stopped_) {
        stopped_ = false;  // a stop ends one run
        return;
      }
    }
    struct pollfd fds[2] = {{wakeFd(), POLLIN, 0}, {inputFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DLOG("poll failed: %s", strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      (void)runQueued();
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) DLOG("Reading the browser's messages failed: %s", strerror(errno));
        return;
      }
      if (!onInput(buffer, static_cast<size_t>(n))) return;
    }
  }
}
