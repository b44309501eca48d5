/*
 * Queues byte strings for one descriptor and writes them in order, as far as the descriptor takes
 * them. A write queues its string and tries to send on the calling thread; whatever is left goes
 * out through later writes or flush. One lock covers the queue, the offset and the counters and is
 * held during the system call, so strings from two threads never interleave. The first real
 * failure is final.
 */
#include "BrowserOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "Log.h"

BrowserOutput::BrowserOutput(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Still correct, only a blocked browser then blocks the host too.
    DLOG("Unable to make the output to the browser non-blocking: %s", strerror(errno));
  }
}

bool BrowserOutput::write(std::string frames) {
  bool started = false;  // output waits now where nothing waited
  {
    Synchronized guard(lock_);
    if (failed_) return false;
    const bool idle = frames_.empty();
    try {
      frames_.push_back(std::move(frames));
    } catch (const std::bad_alloc&) {
      DLOG("Unable to queue a message to the browser: out of memory.");
      failed_ = true;
      return false;
    }
    queued_ += frames_.back().size();
    if (!flushLocked()) return false;
    started = idle && !frames_.empty();
  }
  // Called after the lock is released, and only when the queue goes from empty to waiting: output
  // that already waited has had its wake.
  if (started && wake_) wake_();
  return true;
}

bool BrowserOutput::flush() {
  Synchronized guard(lock_);
  return flushLocked();
}

bool BrowserOutput::flushLocked() {
  while (!failed_ && !frames_.empty()) {
    const std::string& front = frames_.front();
    const ssize_t n = ::write(fd_, front.data() + offset_, front.size() - offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // the loop waits for room
      DLOG("Writing to the browser failed: %s", strerror(errno));
      failed_ = true;
      break;
    }
    // After a partial write the string stays at the front: with 60 of 100 bytes gone, offset_ is
    // 60 and the next call sends the other 40.
    offset_ += static_cast<size_t>(n);
    queued_ -= static_cast<size_t>(n);
    if (offset_ == front.size()) {
      frames_.pop_front();
      offset_ = 0;
    }
  }
  return !failed_;
}

bool BrowserOutput::pending() {
  Synchronized guard(lock_);
  return !frames_.empty();
}

size_t BrowserOutput::queuedBytes() {
  Synchronized guard(lock_);
  return queued_;
}

bool BrowserOutput::holdsInput() {
  Synchronized guard(lock_);
  return queued_ > kHoldInputBytes;
}
