#include "BrowserOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "Log.h"
#include "NativeMessaging.h"

BrowserOutput::BrowserOutput(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Still correct, only a blocked browser then blocks the host too.
    DLOG("Unable to make the output to the browser non-blocking: %s", strerror(errno));
  }
}

bool BrowserOutput::write(const std::string& body) {
  if (failed_) return false;
  try {
    frames_.push_back(native_messaging::encodeFrame(body));
  } catch (const std::bad_alloc&) {
    DLOG("Unable to queue a message to the browser: out of memory.");
    failed_ = true;
    return false;
  }
  queued_ += frames_.back().size();
  return flush();
}

bool BrowserOutput::flush() {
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
    offset_ += static_cast<size_t>(n);
    queued_ -= static_cast<size_t>(n);
    if (offset_ == front.size()) {
      frames_.pop_front();
      offset_ = 0;
    }
  }
  return !failed_;
}
