// The host's messages to the browser, written without ever blocking. What the pipe does not
// take at once waits here, in order, and goes when the loop finds the pipe writable. A browser
// that stops reading therefore cannot keep the host from seeing its input end (the page is
// gone: the host must end, and end its cores, whatever its output does).
//
//   BrowserOutput output(fd, [&loop] { loop.wake(); });  // the descriptor is made non-blocking
//   if (!output.write(std::move(frames))) { ... the browser's end is gone ... }
//   loop.run(input, onInput, &output);     // the loop flushes when the pipe takes more
//
// Threads: write from any thread (the loop's, and the links' receive threads, which write
// their core's messages themselves: no hop through the loop); the rest on the loop's thread.
// One write's frames stay together in the stream (a chunked message is never cut into).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "Mutex_posix.h"

class BrowserOutput {
 public:
  // Past this much waiting output the loop reads no more requests until it has drained: a page
  // that asks without reading its answers cannot make the host hold them without end.
  static constexpr size_t kHoldInputBytes = size_t{16} << 20;

  // wake: called (on the writing thread) when output starts to wait, so that the loop watches
  // the pipe for room; may be empty when only the loop's thread writes.
  explicit BrowserOutput(int fd, std::function<void()> wake = std::function<void()>());
  BrowserOutput(const BrowserOutput&) = delete;
  BrowserOutput& operator=(const BrowserOutput&) = delete;

  // Whole native messages (each a length and a body, see native_messaging::framesOf), queued
  // behind what waits and written as far as the pipe takes them. False once the output has
  // failed (nothing is written after that).
  [[nodiscard]] bool write(std::string frames);
  // Writes what waits until the pipe is full. False once the output has failed.
  [[nodiscard]] bool flush();

  int descriptor() const { return fd_; }
  bool pending();
  size_t queuedBytes();
  bool holdsInput();

 private:
  bool flushLocked() REQUIRES(lock_);

  const int fd_;
  const std::function<void()> wake_;
  Mutex_posix lock_;
  std::deque<std::string> frames_ GUARDED_BY(lock_);
  size_t offset_ GUARDED_BY(lock_) = 0;  // bytes of frames_.front() already written
  size_t queued_ GUARDED_BY(lock_) = 0;  // bytes waiting, over all frames
  bool failed_ GUARDED_BY(lock_) = false;
};
