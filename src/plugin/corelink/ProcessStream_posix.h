// The core child process and the plug-in's end of the socket pair that links them.
//
// startProcess forks the core on the other end of a Unix stream socket pair and names that
// descriptor in core-instance.json; readBytes and writeBytes move raw bytes and give up when the
// owner's shutdown event is set (a read blocks in the socket, and setting the event shuts the
// socket's reading side down, which makes it return); close drops the socket and makes sure the child is reaped once
// it ends, without ever signalling it.
//
// Threads: the receive thread calls startProcess and readBytes, the send thread writeBytes (at
// the same time: the socket is full-duplex). close runs on the main thread once neither thread
// uses the stream.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Event_posix.h"
#include "JsonMessage.h"

class CoreInstanceConfig;

class ProcessStream_posix : public FrameSource, public FrameSink {
 public:
  explicit ProcessStream_posix(MultiWaitableEvent_posix& event);
  ~ProcessStream_posix() override;  // closes
  ProcessStream_posix(const ProcessStream_posix&) = delete;
  ProcessStream_posix& operator=(const ProcessStream_posix&) = delete;

  // True once the child is forked (a program that cannot be executed shows up later as
  // end-of-file). Only on an idle stream. directoryLock (when not -1) becomes the child's
  // descriptor CoreLaunch::kDirectoryLockDescriptor.
  [[nodiscard]] bool startProcess(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& configPath, CoreInstanceConfig& config,
                                  int directoryLock = -1);
  // The last startProcess failed because no child could be made (fork refused: a process
  // limit, no memory; or no descriptor to give it), not before that.
  bool launchFailed() const { return launchFailed_; }
  // Exactly length bytes, or false (end-of-file, error, shutdown).
  [[nodiscard]] bool readBytes(void* buffer, int length) override;
  // Receive thread: the next frame is whole in the read-ahead buffer.
  bool frameBuffered() const override;
  // The link's spare block for big frames; a new one after each close.
  std::shared_ptr<BlockCache> blockCache() const override { return blocks_; }
  // Where the spare counts from now on (main thread, neither worker running).
  void setSpareRoom(std::shared_ptr<BlockCache::Room> room);
  // Exactly length bytes, or false (error, broken pipe, shutdown while the core does not read).
  [[nodiscard]] bool writeBytes(const void* buffer, int length);
  // The parts in order, sent together (one message reaches the core in one piece, not one
  // wake-up per part). Returns how many parts went out whole: count on success. Updates parts.
  [[nodiscard]] int writeParts(struct iovec* parts, int count) override;
  // As writeParts, but gives up instead of waiting when the socket is full, and logs nothing:
  // what is left in parts was not written.
  [[nodiscard]] int writePartsNow(struct iovec* parts, int count);
  // As writePartsNow, but while the socket is full waits for room for up to milliseconds in
  // all (not watching the shutdown event: the wait is short and bounded).
  [[nodiscard]] int writePartsWithin(struct iovec* parts, int count, int milliseconds);
  // False only when closing the socket failed. Any number of times.
  bool close();

  int fd() const { return fd_; }
  bool connected() const override { return fd_ != -1; }
  pid_t pid() const { return pid_; }

  // Tests and fuzzers: use an existing connected socket (the stream then owns it) with no child.
  void adoptSocketForTesting(int socket);

 private:
  // The parts with one non-blocking sendmsg at a time; when the socket is full, waits (and then
  // logs a failure) or gives up at once.
  [[nodiscard]] int sendParts(struct iovec* parts, int count, bool waitWhenFull);
  [[nodiscard]] bool waitWritable();
  // Until the socket is readable or hung up (hungUp set); false at shutdown. Only for a socket
  // that does not block (one adopted so), as reads block otherwise.
  [[nodiscard]] bool waitReadable(bool& hungUp);
  // The shutdown event's hook: makes a blocked read return.
  static void interruptRead(void* context);
  size_t takeReadAhead(char* at, size_t wanted);

  static constexpr size_t kReadAhead = 64 * 1024;

  MultiWaitableEvent_posix& event_;
  // The read wait list, kept between reads (receive thread only): one allocation per link.
  std::vector<MultiWaitableEvent_posix::descriptor_type> readWaits_;
  // Bytes read from the socket and not yet asked for (receive thread only).
  std::vector<char> readAhead_;
  size_t aheadStart_ = 0;
  size_t aheadEnd_ = 0;
  // Set by the receive thread before the send thread is let through (by a pipe, which race
  // detectors cannot see), so atomic.
  std::atomic<int> fd_{-1};
  // The shutdown event's hook ran: reads end (set by the setting thread, cleared by close).
  std::atomic<bool> interrupted_{false};
  pid_t pid_ = 0;
  // Replaced by close (main thread, neither worker running); read by the receive thread.
  std::shared_ptr<BlockCache> blocks_;
  std::shared_ptr<BlockCache::Room> spareRoom_;
  bool launchFailed_ = false;  // receive thread only
};
