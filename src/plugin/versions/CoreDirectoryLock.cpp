#include "CoreDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace core_directory_lock {

namespace {

Result lock(const std::string& directory, int openFlags, int operation, ScopedFd& held) {
  held.reset();
  ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | openFlags));
  if (!fd.valid()) return Result::kFailed;
  int rc;
  do {
    rc = ::flock(fd.get(), operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? Result::kBusy : Result::kFailed;
  held = std::move(fd);
  return Result::kLocked;
}

}  // namespace

Result shared(const std::string& directory, ScopedFd& held) {
  return lock(directory, 0, LOCK_SH, held);
}

Result exclusive(const std::string& directory, ScopedFd& held) {
  return lock(directory, O_NOFOLLOW, LOCK_EX, held);
}

}  // namespace core_directory_lock
