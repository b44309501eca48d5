/*
 * Loops over write and read until the transfer is complete or fails, and moves descriptors out of
 * the range of the standard three.
 */
#include "posix_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace posix_io {

bool writeAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;  // nothing taken: the disk has no room
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::string& out, size_t maxBytes) {
  char buffer[16384];
  size_t taken = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    // With maxBytes 10, a 10-byte input ends in success at the next read; an 11th byte sets EFBIG.
    const size_t room = maxBytes - taken;
    const size_t keep = std::min(static_cast<size_t>(n), room);
    out.append(buffer, keep);
    taken += keep;
    if (keep < static_cast<size_t>(n)) {
      errno = EFBIG;
      return false;
    }
  }
}

int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may change errno, so the duplication's value is kept for the caller.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace posix_io
