// An exclusive advisory lock (flock) on a file that other processes replace or remove.
//
// A lock on a descriptor protects that inode only: once the file is renamed over or unlinked,
// the path names another inode (or none). So after locking, acquire() checks that the path
// still names the locked inode and starts again when it does not. Every party that replaces
// or removes the file does so while it holds the lock, so holders of the current inode really
// exclude each other.
//
// Threads: an object belongs to the thread that acquired it. acquire may wait up to its
// timeout (polling, without blocking the kernel lock queue), never longer.
//
//   FileLock lock;
//   if (FileLock::acquire(path, FileLock::kCreate, 0, lock) != FileLock::Result::kLocked) ...
//   lock.removeAndRelease();   // or let it go out of scope: released, file kept
#pragma once

#include <string>

#include "ScopedFd.h"

class FileLock {
 public:
  enum class Result { kLocked, kBusy, kMissing, kFailed };
  enum Mode { kExisting = 0, kCreate = 1 };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Locks the file at path. kCreate creates it (mode 0600) when missing; kExisting gives
  // kMissing then. timeoutMs 0 tries once; otherwise kBusy after that long. kFailed when the
  // path cannot be opened (errno tells why). Opening never blocks (a FIFO opens at once).
  [[nodiscard]] static Result acquire(const std::string& path, Mode mode, int timeoutMs,
                                      FileLock& out);

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Unlinks the file while still holding its lock, then releases it.
  void removeAndRelease();
  void release();  // closing the descriptor drops the lock

 private:
  ScopedFd fd_;
  std::string path_;
};
