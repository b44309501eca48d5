#include "HostLoop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "Log.h"

HostLoop::HostLoop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    DLOG("pipe2 failed: %s", strerror(errno));
    ::abort();
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
}

HostLoop::~HostLoop() {
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

bool HostLoop::post(Block block) {
  {
    Synchronized guard(lock_);
    try {
      posted_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  wake();
  return true;
}

void HostLoop::schedule(MainThreadPoster::Instance, void (*run)(void*), void* data) {
  // The facility keeps the task pending until it runs or its instance is gone; a call lost
  // here (out of memory) is such a task that never runs.
  (void)post([run, data] { run(data); });
}

void HostLoop::stop() {
  {
    Synchronized guard(lock_);
    stopped_ = true;
  }
  wake();
}

void HostLoop::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  while (::write(wakeWrite_, &byte, 1) == -1 && errno == EINTR) {
  }
}

void HostLoop::drainWake() {
  char buffer[256];
  while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
  }
}

void HostLoop::runPosted() {
  std::deque<Block> ready;
  {
    Synchronized guard(lock_);
    ready.swap(posted_);
  }
  for (Block& block : ready) {
    block();
  }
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
    struct pollfd fds[3] = {{wakeRead_, POLLIN, 0},
                            {inputFd, static_cast<short>(readInput ? POLLIN : 0), 0},
                            {watchOutput ? output->descriptor() : -1, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DLOG("poll failed: %s", strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      drainWake();
      runPosted();
    }
    if (fds[2].revents != 0 && !output->flush()) return;
    if (fds[1].revents != 0) {
      if (!readInput) {
        // The browser closed its end while our answers wait: the page is gone.
        if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) return;
        continue;
      }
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
