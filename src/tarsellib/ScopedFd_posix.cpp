#include "ScopedFd.h"

#include <unistd.h>

#include <cerrno>

ScopedFd::~ScopedFd() { reset(); }

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int ScopedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void ScopedFd::reset(int fd) {
  const int old = fd_;
  fd_ = fd < 0 ? -1 : fd;
  if (old != -1) {
    // Not retried on EINTR: on Linux the descriptor is released even then, and a retry could
    // close a number another thread has just been given.
    const int saved = errno;
    (void)::close(old);
    errno = saved;
  }
}

bool ScopedFd::close() {
  const int fd = release();
  if (fd == -1) {
    return true;
  }
  return ::close(fd) == 0 || errno == EINTR;
}
