#include "BeneathPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace beneath {

namespace {

std::atomic<bool> useOpenat2{true};

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool hasParentReference(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (part == "..") return true;
  }
  return false;
}

// openat2 below base with no link followed; -1 with errno ENOSYS where the kernel lacks it.
int openat2Beneath(int base, const std::string& path, int flags, mode_t mode) {
#ifdef SYS_openat2
  if (useOpenat2.load()) {
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, base, path.empty() ? "." : path.c_str(), &how,
                                      sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
#endif
  (void)base;
  (void)path;
  (void)flags;
  (void)mode;
  errno = ENOSYS;
  return -1;
}

int openLevel(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One component at a time, never through a link (O_PATH | O_NOFOLLOW | O_DIRECTORY fails on
// one with ENOTDIR).
ScopedFd walk(int base, const std::vector<std::string>& parts, bool create, mode_t mode,
              std::string* unreachable) {
  ScopedFd current(openLevel(base, "."));
  if (!current.valid()) return current;
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (create) (void)::mkdirat(current.get(), parts[i].c_str(), mode);
    ScopedFd next(openLevel(current.get(), parts[i]));
    if (!next.valid()) {
      const int err = errno;
      if (create && unreachable != nullptr && i + 1 < parts.size()) {
        *unreachable = prefix + "/" + parts[i + 1];
      }
      errno = err;
      return next;
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

ScopedFd openDirectory(int base, const std::string& path, bool create, mode_t mode,
                       std::string* unreachable) {
  const std::vector<std::string> parts = components(path);
  if (hasParentReference(parts)) {
    errno = EXDEV;
    return ScopedFd();
  }
  ScopedFd fd(openat2Beneath(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  // What must be made, or what could not be reached, is the walk's to make or to name.
  if (fd.valid() || (errno != ENOSYS && !create)) return fd;
  return walk(base, parts, create, mode, unreachable);
}

ScopedFd createFile(int base, const std::string& path, mode_t mode) {
  const std::string::size_type slash = path.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    errno = EINVAL;
    return ScopedFd();
  }
  ScopedFd parent = openDirectory(base, parentPath, /*create=*/false, 0);
  if (!parent.valid()) return parent;
  return createFileIn(parent.get(), leaf, mode);
}

ScopedFd createFileIn(int parent, const std::string& leaf, mode_t mode) {
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    errno = EINVAL;
    return ScopedFd();
  }
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  ScopedFd file(::openat(parent, leaf.c_str(), flags, mode));
  if (file.valid() || errno != EEXIST) return file;
  // Something is there: it goes (a link or a hard link by its name only), a new file comes.
  if (::unlinkat(parent, leaf.c_str(), 0) != 0) return ScopedFd();
  return ScopedFd(::openat(parent, leaf.c_str(), flags, mode));
}

void useOpenat2ForTesting(bool use) { useOpenat2 = use; }

}  // namespace beneath
