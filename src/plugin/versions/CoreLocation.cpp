#include "CoreLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CoreDirectoryLock.h"
#include "CoreIni.h"
#include "FileLock.h"
#include "Log.h"
#include "ScopedFd.h"
#include "osutil.h"
#include "posix_io.h"
#include "tarsel_paths.h"

namespace {

// Retries of the writer when core.ini appears or is replaced between its steps.
constexpr int kWriteAttempts = 8;

// Only a lock timeout is logged; a missing file and a failed lock return false silently.
[[nodiscard]] bool lockForReading(const std::string& path, FileLock& lock) {
  switch (FileLock::acquire(path, FileLock::kExisting, kCoreIniLockTimeoutMs, lock)) {
    case FileLock::Result::kLocked:
      return true;
    case FileLock::Result::kBusy:
      DLOG("core.ini stayed locked for %d ms, so no core is used: %s", kCoreIniLockTimeoutMs,
           path.c_str());
      return false;
    case FileLock::Result::kMissing:
    case FileLock::Result::kFailed:
      return false;
  }
  return false;
}

// Up to kCoreIniMaxBytes of the locked file; false for anything but a regular file.
[[nodiscard]] bool readLocked(const FileLock& lock, std::string& text) {
  struct stat st;
  // The check uses the locked descriptor rather than the path, so it describes the very file that
  // is read below.
  if (::fstat(lock.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    DLOG("core.ini is not a regular file: %s", lock.path().c_str());
    return false;
  }
  text.resize(kCoreIniMaxBytes);
  size_t filled = 0;
  // A single read may return fewer bytes than asked, so this continues to end of file or a full
  // buffer. Bytes past the limit are dropped without an error.
  while (filled < text.size()) {
    const ssize_t n = ::read(lock.fd(), &text[filled], text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  return true;
}

// Takes text by value because fmemopen needs a writable buffer, which must outlive the stream.
[[nodiscard]] bool parseText(std::string text, std::string& directory) {
  // Some implementations of fmemopen refuse a size of zero.
  if (text.empty()) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(
      fmemopen(&text[0], text.size(), "r"), &std::fclose);
  if (!stream) return false;
  return coreini::readInstallLocation(stream.get(), directory);
}

// A new file beside core.ini holding text, flushed to disk; its path in tempPath.
[[nodiscard]] bool writeTemporary(const std::string& iniPath, const std::string& text,
                                  std::string& tempPath) {
  std::vector<char> name(iniPath.begin(), iniPath.end());
  const char suffix[] = ".XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  ScopedFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  tempPath = name.data();
  const bool ok = posix_io::writeAll(fd.get(), text.data(), text.size()) &&
                  ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  const int err = errno;
  if (!fd.close() || !ok) {
    ::unlink(tempPath.c_str());
    errno = ok ? errno : err;
    return false;
  }
  return true;
}

void syncDirectoryOf(const std::string& path) {
  std::string head, tail;
  osutil::splitPath(path, head, tail);
  const ScopedFd fd(::open(head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  (void)::fsync(fd.get());
}

// kRetry means that core.ini appeared between the lock attempt and the link; the temporary file is
// then still there.
enum class Placed { kDone, kRetry, kFailed };

// Puts the temporary file at iniPath: by rename under the lock of the file there, or, when
// there is none, by link, which fails rather than replace a core.ini made meanwhile.
Placed placeTemporary(const std::string& iniPath, const std::string& tempPath) {
  FileLock lock;
  switch (FileLock::acquire(iniPath, FileLock::kExisting, kCoreIniLockTimeoutMs, lock)) {
    case FileLock::Result::kLocked:
      // The rename consumes the temporary name, so nothing is left to unlink, unlike after link.
      return ::rename(tempPath.c_str(), iniPath.c_str()) == 0 ? Placed::kDone : Placed::kFailed;
    case FileLock::Result::kMissing:
      if (::link(tempPath.c_str(), iniPath.c_str()) == 0) {
        ::unlink(tempPath.c_str());
        return Placed::kDone;
      }
      return errno == EEXIST ? Placed::kRetry : Placed::kFailed;
    case FileLock::Result::kBusy:
      // Gives the caller's log message a reason for the timeout.
      errno = EWOULDBLOCK;
      return Placed::kFailed;
    case FileLock::Result::kFailed:
      return Placed::kFailed;
  }
  return Placed::kFailed;
}

}  // namespace

bool getCoreIniPath(std::string& path) {
  std::string pluginDirectory;
  if (!tarsel_paths::getPluginDirectory(pluginDirectory)) {
    return false;
  }
  osutil::concatPath(pluginDirectory, "core.ini", path);
  return true;
}

namespace {

enum class Found { kFound, kNone, kBusy };

// core.ini's location; with startLock, the directory's shared lock is taken while core.ini is
// still locked, so no install switches core.ini and deletes that directory in between.
Found readIniLocation(std::string& directory, ScopedFd* startLock) {
  std::string iniPath;
  if (!getCoreIniPath(iniPath)) {
    return Found::kNone;
  }
  FileLock lock;
  if (!lockForReading(iniPath, lock)) {
    return Found::kNone;
  }
  std::string text;
  std::string location;
  if (!readLocked(lock, text) || !parseText(std::move(text), location)) {
    return Found::kNone;
  }
  if (startLock != nullptr &&
      core_directory_lock::shared(location, *startLock) == core_directory_lock::Result::kBusy) {
    DLOG("The core directory is being removed, so no core is started: %s", location.c_str());
    return Found::kBusy;
  }
  lock.release();
  directory = location;
  return Found::kFound;
}

}  // namespace

bool getCoreDirectory(std::string& directory, bool allowIncluded, ScopedFd* startLock) {
  const Found fromIni = readIniLocation(directory, startLock);
  if (fromIni != Found::kNone) {
    return fromIni == Found::kFound;
  }
  if (!allowIncluded) {
    return false;
  }
  std::string components;
  // On failure the components directory is "./", so the candidate is relative to the current
  // directory.
  (void)tarsel_paths::getIncludedComponentsDirectory(components);
  std::string candidate;
  osutil::concatPath(components, "Core", candidate);
  if (!osutil::pathExists(candidate)) {
    DLOG("No included Core directory exists at: %s", candidate.c_str());
    return false;
  }
  DLOG("Found an included Core directory: %s", candidate.c_str());
  // The included core is never deleted; its lock is taken all the same, so every core holds one.
  if (startLock != nullptr) (void)core_directory_lock::shared(candidate, *startLock);
  directory = candidate;
  return true;
}

bool getCoreDirectoryFromIni(std::string& directory) {
  return readIniLocation(directory, nullptr) == Found::kFound;
}

bool getCoreDirectoryForStart(std::string& directory, ScopedFd& startLock) {
  return getCoreDirectory(directory, /*allowIncluded=*/true, &startLock);
}

bool writeCoreIni(const std::string& installDirectory) {
  std::string iniPath;
  if (!getCoreIniPath(iniPath)) {
    DLOG("Unable to write core.ini: the plug-in directory is not available.");
    return false;
  }
  const std::string text = "[install]\nlocation=" + installDirectory + "\n";
  std::string tempPath;
  if (!writeTemporary(iniPath, text, tempPath)) {
    DLOG("Unable to write a new core.ini beside %s: %s", iniPath.c_str(), std::strerror(errno));
    return false;
  }
  Placed placed = Placed::kRetry;
  // Any result but kRetry ends the loop.
  for (int attempt = 0; attempt < kWriteAttempts && placed == Placed::kRetry; ++attempt) {
    placed = placeTemporary(iniPath, tempPath);
  }
  if (placed != Placed::kDone) {
    // Running out of attempts is reported as EEXIST; otherwise errno is taken before unlink can
    // change it.
    const int err = placed == Placed::kRetry ? EEXIST : errno;
    ::unlink(tempPath.c_str());
    DLOG("Unable to replace %s: %s", iniPath.c_str(), std::strerror(err));
    return false;
  }
  syncDirectoryOf(iniPath);
  return true;
}
