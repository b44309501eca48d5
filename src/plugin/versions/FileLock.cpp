#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

void pauseBriefly() {
  // An interrupted sleep writes the time left back into ts, so the retry sleeps only the remainder
  // of the 5 ms.
  struct timespec ts = {0, static_cast<long>(
                               std::chrono::nanoseconds(kPollInterval).count())};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The path still names the inode open on fd.
bool stillNamed(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int openForLock(const std::string& path, FileLock::Mode mode) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (mode == FileLock::kCreate) flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileLock::Result FileLock::acquire(const std::string& path, Mode mode, int timeoutMs,
                                   FileLock& out) {
  out.release();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ScopedFd fd(openForLock(path, mode));
    if (!fd.valid()) return errno == ENOENT ? Result::kMissing : Result::kFailed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (stillNamed(fd.get(), path)) {
        out.fd_ = std::move(fd);
        out.path_ = path;
        return Result::kLocked;
      }
      continue;  // replaced or removed meanwhile: lock the file that is there now
    }
    const int err = errno;
    fd.reset();
    if (err != EWOULDBLOCK && err != EINTR) {
      errno = err;
      return Result::kFailed;
    }
    if (Clock::now() >= deadline) return Result::kBusy;
    pauseBriefly();
  }
}

void FileLock::removeAndRelease() {
  if (!fd_.valid()) return;
  (void)::unlink(path_.c_str());
  release();
}

void FileLock::release() { fd_.reset(); }
