#include "zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "ScopedFd.h"
#include "posix_io.h"

namespace zip {
namespace {

constexpr int kBadDestination = -201;
constexpr int kCannotOpenArchive = -200;
constexpr int kWriteFailed = -1;
constexpr size_t kReadBufferSize = 8192;
constexpr size_t kStagingSize = 8 * kReadBufferSize;
constexpr size_t kNameBufferSize = 256;
constexpr mode_t kDirectoryMode = 0775;
constexpr mode_t kFileMode = 0666;

// Keeps the archive's current entry open; close() yields the entry's final code, which is
// where minizip reports a CRC mismatch.
class OpenEntry {
 public:
  explicit OpenEntry(unzFile file) : file_(file) {}
  ~OpenEntry() {
    if (file_ != nullptr) unzCloseCurrentFile(file_);
  }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

  [[nodiscard]] int close() {
    unzFile file = file_;
    file_ = nullptr;
    return unzCloseCurrentFile(file);
  }

 private:
  unzFile file_;
};

// minizip's own stdio layer seeks and refills a small buffer for every block it inflates. This
// one reads the archive with pread into two buffers: minizip alternates between the central
// directory and the entries' data, and each region keeps its own buffer.
class ArchiveReader {
 public:
  static constexpr size_t kBufferSize = 128 * 1024;

  static voidpf open(voidpf, const void* path, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    ScopedFd fd(::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto* reader = new (std::nothrow) ArchiveReader(std::move(fd), st.st_size);
    if (reader == nullptr || !reader->slots_[0].data || !reader->slots_[1].data) {
      delete reader;
      return nullptr;
    }
    return reader;
  }

  static uLong read(voidpf, voidpf stream, void* out, uLong size) {
    return static_cast<ArchiveReader*>(stream)->read(static_cast<char*>(out), size);
  }

  static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }

  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<ArchiveReader*>(stream)->pos_; }

  static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* self = static_cast<ArchiveReader*>(stream);
    uint64_t base = 0;
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
      case ZLIB_FILEFUNC_SEEK_CUR: base = self->pos_; break;
      case ZLIB_FILEFUNC_SEEK_END: base = self->size_; break;
      default: return -1;
    }
    self->pos_ = base + offset;
    return 0;
  }

  static int close(voidpf, voidpf stream) {
    delete static_cast<ArchiveReader*>(stream);
    return 0;
  }

  static int error(voidpf, voidpf stream) { return static_cast<ArchiveReader*>(stream)->failed_; }

  static zlib_filefunc64_def functions() {
    zlib_filefunc64_def def;
    def.zopen64_file = &ArchiveReader::open;
    def.zread_file = &ArchiveReader::read;
    def.zwrite_file = &ArchiveReader::write;
    def.ztell64_file = &ArchiveReader::tell;
    def.zseek64_file = &ArchiveReader::seek;
    def.zclose_file = &ArchiveReader::close;
    def.zerror_file = &ArchiveReader::error;
    def.opaque = nullptr;
    return def;
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data{new (std::nothrow) char[kBufferSize]};
    uint64_t start = 0;
    size_t length = 0;
    bool holds(uint64_t pos) const { return pos >= start && pos < start + length; }
  };

  ArchiveReader(ScopedFd fd, off_t size) : fd_(std::move(fd)), size_(static_cast<uint64_t>(size)) {}

  uLong read(char* out, uLong size) {
    uLong done = 0;
    while (done < size) {
      Slot* slot = slotFor(pos_);
      if (slot == nullptr) break;
      size_t offset = static_cast<size_t>(pos_ - slot->start);
      size_t n = std::min<size_t>(slot->length - offset, size - done);
      std::memcpy(out + done, slot->data.get() + offset, n);
      done += n;
      pos_ += n;
    }
    return done;
  }

  // The slot holding pos, refilling the one used less recently; null at the end or on error.
  Slot* slotFor(uint64_t pos) {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].holds(pos)) {
        recent_ = i;
        return &slots_[i];
      }
    }
    Slot& slot = slots_[1 - recent_];
    for (;;) {
      ssize_t n = ::pread(fd_.get(), slot.data.get(), kBufferSize, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = 1;
      if (n <= 0) return nullptr;
      slot.start = pos;
      slot.length = static_cast<size_t>(n);
      recent_ = 1 - recent_;
      return &slot;
    }
  }

  ScopedFd fd_;
  uint64_t size_;
  Slot slots_[2];
  int recent_ = 0;
  uint64_t pos_ = 0;
  int failed_ = 0;
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last separator, or npos.
size_t lastSeparator(const std::string& name) { return name.find_last_of("/\\"); }

bool hasParentComponent(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
    start = end + 1;
  }
  return false;
}

// Absolute names and ".." components would place files outside the destination.
bool isUnsafeName(const std::string& name) {
  if (!name.empty() && isSeparator(name[0])) return true;
  return hasParentComponent(name);
}

// Hosts whose external attributes carry a Unix mode in their upper 16 bits.
bool hostCarriesUnixMode(unsigned long versionMadeBy) {
  switch ((versionMadeBy >> 8) & 0xff) {
    case 2: case 3: case 5: case 12: case 13: case 16: case 17: case 30:
      return true;
    default:
      return false;
  }
}

// Creates every missing level of dir. A level that cannot be made because the one above it
// is missing ends the walk with a message; other failures (it exists already) are ignored.
void makeDirectoryWalk(int dirfd, std::string dir) {
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return;
  if (::mkdirat(dirfd, dir.c_str(), kDirectoryMode) == 0) return;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && !isSeparator(dir[i])) continue;
    std::string level = dir.substr(0, i);
    if (::mkdirat(dirfd, level.c_str(), kDirectoryMode) != 0 && errno == ENOENT) {
      std::printf("couldn't create directory %s\n", level.c_str());
      return;
    }
  }
}

void makeParentDirectories(int dirfd, const std::string& name) {
  size_t sep = lastSeparator(name);
  if (sep == std::string::npos) return;
  makeDirectoryWalk(dirfd, name.substr(0, sep));
}

// A directory entry whose parents have no entries of their own still gets its whole path.
void makeDirectoryEntry(int dirfd, const std::string& name) {
  if (::mkdirat(dirfd, name.c_str(), kDirectoryMode) == 0 || errno != ENOENT) return;
  makeParentDirectories(dirfd, name);
}

ScopedFd createOutputFile(int dirfd, const std::string& name) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  ScopedFd fd(::openat(dirfd, name.c_str(), flags, kFileMode));
  if (fd.valid() || lastSeparator(name) == std::string::npos) return fd;
  makeParentDirectories(dirfd, name);
  return ScopedFd(::openat(dirfd, name.c_str(), flags, kFileMode));
}

// What an extraction may still use; unlimited unless the caller set limits.
struct Budget {
  uint64_t bytesLeft = UINT64_MAX;
  bool checkFreeSpace = false;
  int dirfd = AT_FDCWD;
  uint64_t declaredLeft = 0;  // declared sizes of the entries not extracted yet
};

// Large entries are where a full disk shows; smaller ones are covered by the check at the start.
constexpr uint64_t kFreeSpaceCheckSize = 1u << 20;

// Bytes the unprivileged caller can still write on dirfd's file system, and its block size.
bool freeSpace(int dirfd, uint64_t& available, uint64_t& blockSize) {
  struct statvfs vfs;
  const int rc = dirfd == AT_FDCWD ? ::statvfs(".", &vfs) : ::fstatvfs(dirfd, &vfs);
  if (rc != 0) return false;
  blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  available = static_cast<uint64_t>(vfs.f_bavail) * blockSize;
  return true;
}

bool roomFor(int dirfd, uint64_t bytes, uint64_t files) {
  uint64_t available = 0, blockSize = 0;
  if (!freeSpace(dirfd, available, blockSize)) return true;  // unknown: the writes will tell
  return bytes + files * blockSize <= available;
}

// Reads go in 8192-byte steps; the output is written once a few of them have gathered, which
// halves the system calls of a large entry.
int copyEntryData(unzFile archive, int fd, char* buffer, Budget& budget) {
  size_t filled = 0;
  for (;;) {
    int n = unzReadCurrentFile(archive, buffer + filled, kReadBufferSize);
    if (n < 0) return n;
    if (static_cast<uint64_t>(n) > budget.bytesLeft) return kTooLarge;
    budget.bytesLeft -= static_cast<uint64_t>(n);
    filled += static_cast<size_t>(n);
    const bool last = n == 0;
    if (last || filled + kReadBufferSize > kStagingSize) {
      if (!posix_io::writeAll(fd, buffer, filled)) return kWriteFailed;
      filled = 0;
    }
    if (last) return UNZ_OK;
  }
}

void applyMode(int fd, const unz_file_info64& info, unsigned short modeMask) {
  if (!hostCarriesUnixMode(info.version)) return;
  mode_t mode = static_cast<mode_t>((info.external_fa >> 16) & 0xffff);
  if (mode == 0) return;
  // The type bits (a symbolic link among them) never reach the file: it stays a plain file.
  (void)::fchmod(fd, mode & modeMask & 07777);
}

void applyTime(int fd, const unz_file_info64& info) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
  tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  int year = static_cast<int>(info.tmu_date.tm_year);
  tm.tm_year = year > 1900 ? year - 1900 : year;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  (void)::futimens(fd, times);
}

int extractFileEntry(unzFile archive, int dirfd, const std::string& name,
                     const unz_file_info64& info, unsigned short modeMask, char* buffer,
                     Budget& budget) {
  int err = unzOpenCurrentFilePassword(archive, nullptr);
  if (err != UNZ_OK) {
    unzCloseCurrentFile(archive);
    return err;
  }
  OpenEntry entry(archive);
  ScopedFd out = createOutputFile(dirfd, name);
  if (!out.valid()) return kBadDestination;
  err = copyEntryData(archive, out.get(), buffer, budget);
  if (err != UNZ_OK) return err;
  applyMode(out.get(), info, modeMask);
  applyTime(out.get(), info);
  if (!out.close()) return kWriteFailed;
  return entry.close();
}

int extractCurrentEntry(unzFile archive, int dirfd, unsigned short modeMask, char* buffer,
                        Budget& budget) {
  unz_file_info64 info;
  char nameBuffer[kNameBufferSize];
  int err = unzGetCurrentFileInfo64(archive, &info, nameBuffer, sizeof nameBuffer, nullptr, 0,
                                    nullptr, 0);
  if (err != UNZ_OK) return err;
  // minizip leaves a name that fills the buffer unterminated; such names are refused.
  if (info.size_filename >= kNameBufferSize) return kBadDestination;
  const std::string name(nameBuffer);
  if (isUnsafeName(name)) return kBadDestination;
  size_t sep = lastSeparator(name);
  bool isDirectory = sep == std::string::npos ? name.empty() : sep + 1 == name.size();
  if (isDirectory) {
    makeDirectoryEntry(dirfd, name);
    return UNZ_OK;
  }
  if (budget.checkFreeSpace && info.uncompressed_size >= kFreeSpaceCheckSize &&
      !roomFor(dirfd, budget.declaredLeft, 1)) {
    return kNoSpace;
  }
  budget.declaredLeft -= std::min<uint64_t>(budget.declaredLeft, info.uncompressed_size);
  return extractFileEntry(archive, dirfd, name, info, modeMask, buffer, budget);
}

// The destination as a directory descriptor, so entry paths never depend on the process's
// working directory and it is never changed.
[[nodiscard]] bool openDestination(const char* destDir, ScopedFd& fd, int& dirfd) {
  if (destDir[0] == '\0') {
    dirfd = AT_FDCWD;
    return true;
  }
  struct stat st;
  if (::stat(destDir, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(destDir, X_OK) != 0) {
    return false;
  }
  ScopedFd opened(::open(destDir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return false;
  dirfd = opened.get();
  fd = std::move(opened);
  return true;
}

// Sums the declared sizes of every entry from the archive's directory.
int declaredTotal(unzFile archive, ZPOS64_T entries, uint64_t& total) {
  total = 0;
  int err = unzGoToFirstFile(archive);
  for (ZPOS64_T i = 0; err == UNZ_OK && i < entries; ++i) {
    unz_file_info64 info;
    err = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) return err;
    total += std::min<uint64_t>(info.uncompressed_size, UINT64_MAX - total);
    if (i + 1 < entries) err = unzGoToNextFile(archive);
  }
  return err;
}

// Checks the archive's declared extent against the limits before anything is written.
int checkLimits(unzFile archive, ZPOS64_T entries, const UnzipLimits& limits, Budget& budget) {
  if (limits.maxEntries != 0 && entries > limits.maxEntries) return kTooLarge;
  if (limits.maxTotalBytes == 0 && !limits.checkFreeSpace) return UNZ_OK;
  uint64_t total = 0;
  int err = declaredTotal(archive, entries, total);
  if (err != UNZ_OK) return err;
  if (limits.maxTotalBytes != 0) {
    if (total > limits.maxTotalBytes) return kTooLarge;
    budget.bytesLeft = limits.maxTotalBytes;
  }
  budget.declaredLeft = total;
  budget.checkFreeSpace = limits.checkFreeSpace;
  if (limits.checkFreeSpace && !roomFor(budget.dirfd, total, entries)) return kNoSpace;
  return UNZ_OK;
}

int extractAll(unzFile archive, int dirfd, unsigned short modeMask, const UnzipLimits& limits) {
  unz_global_info64 global;
  int err = unzGetGlobalInfo64(archive, &global);
  if (err != UNZ_OK) return err;
  // minizip cannot position on the first entry of an empty directory; nothing to do then.
  if (global.number_entry == 0) return UNZ_OK;
  Budget budget;
  budget.dirfd = dirfd;
  err = checkLimits(archive, global.number_entry, limits, budget);
  if (err != UNZ_OK) return err;
  // One staging buffer serves every entry.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStagingSize]);
  if (!buffer) return UNZ_INTERNALERROR;
  err = unzGoToFirstFile(archive);
  if (err != UNZ_OK) return err;
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    err = extractCurrentEntry(archive, dirfd, modeMask, buffer.get(), budget);
    if (err != UNZ_OK) return err;
    if (i + 1 < global.number_entry) {
      err = unzGoToNextFile(archive);
      if (err != UNZ_OK) return err;
    }
  }
  return UNZ_OK;
}

// minizip cannot open an archive whose end record sits at offset 0, which is exactly an
// archive without entries (with an optional comment). Recognise that one by its record.
bool isEmptyArchive(const char* zipFile) {
  constexpr size_t kEndRecordSize = 22;
  ScopedFd fd(::open(zipFile, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < static_cast<off_t>(kEndRecordSize) ||
      st.st_size > static_cast<off_t>(kEndRecordSize + 0xffff)) {
    return false;
  }
  unsigned char r[kEndRecordSize];
  if (::pread(fd.get(), r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(r[at] | (r[at + 1] << 8)); };
  const bool signature = r[0] == 'P' && r[1] == 'K' && r[2] == 5 && r[3] == 6;
  const bool noEntries = u16(8) == 0 && u16(10) == 0;
  return signature && noEntries && kEndRecordSize + u16(20) == static_cast<size_t>(st.st_size);
}

}  // namespace

int unzip(const char* zipFile, const char* destDir, unsigned short modeMask) {
  return unzip(zipFile, destDir, modeMask, UnzipLimits());
}

int unzip(const char* zipFile, const char* destDir, unsigned short modeMask,
          const UnzipLimits& limits) {
  ScopedFd destination;
  int dirfd = AT_FDCWD;
  if (!openDestination(destDir, destination, dirfd)) return kBadDestination;
  zlib_filefunc64_def io = ArchiveReader::functions();
  ScopedArchive archive(unzOpen2_64(zipFile, &io));
  if (archive.get() == nullptr) return isEmptyArchive(zipFile) ? UNZ_OK : kCannotOpenArchive;
  return extractAll(archive.get(), dirfd, modeMask, limits);
}

}  // namespace zip
