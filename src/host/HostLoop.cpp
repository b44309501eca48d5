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
  if (!wake_.create()) {
    DLOG("pipe2 failed: %s", strerror(errno));
    ::abort();
  }
}

HostLoop::~HostLoop() = default;

bool HostLoop::post(Block block) {
  {
    Synchronized guard(lock_);
    try {
      posted_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  (void)wake_.set();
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
  (void)wake_.set();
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
    struct pollfd fds[2] = {{wake_.readFd(), POLLIN, 0}, {inputFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DLOG("poll failed: %s", strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      (void)wake_.reset();  // before taking the blocks: a post after it wakes the next poll
      runPosted();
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
