// The host's messages to the browser, written without ever blocking the loop. What the pipe
// does not take at once waits here, in order, and goes when the loop finds the pipe writable.
// A browser that stops reading therefore cannot keep the host from seeing its input end (the
// page is gone: the host must end, and end its cores, whatever its output does).
//
//   BrowserOutput output(fd);              // the descriptor is made non-blocking
//   if (!output.write(body)) { ... the browser's end is gone ... }
//   loop.run(input, onInput, &output);     // the loop flushes when the pipe takes more
//
// Threads: the loop's thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class BrowserOutput {
 public:
  // Past this much waiting output the loop reads no more requests until it has drained: a page
  // that asks without reading its answers cannot make the host hold them without end.
  static constexpr size_t kHoldInputBytes = size_t{16} << 20;

  explicit BrowserOutput(int fd);
  BrowserOutput(const BrowserOutput&) = delete;
  BrowserOutput& operator=(const BrowserOutput&) = delete;

  // One native message (length and body), queued behind what waits and written as far as the
  // pipe takes it. False once the output has failed (nothing is written after that).
  [[nodiscard]] bool write(const std::string& body);
  // Writes what waits until the pipe is full. False once the output has failed.
  [[nodiscard]] bool flush();

  int descriptor() const { return fd_; }
  bool pending() const { return !frames_.empty(); }
  size_t queuedBytes() const { return queued_; }
  bool holdsInput() const { return queued_ > kHoldInputBytes; }

 private:
  int fd_;
  std::deque<std::string> frames_;
  size_t offset_ = 0;  // bytes of frames_.front() already written
  size_t queued_ = 0;  // bytes waiting, over all frames
  bool failed_ = false;
};
