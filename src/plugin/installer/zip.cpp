#include "zip.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "BeneathPath.h"
#include "ScopedFd.h"
#include "Thread_posix.h"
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
// What minizip is given as the path of an archive read from a descriptor (never opened).
constexpr char kArchiveName[] = "archive";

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

  // opaque: the archive's descriptor (each handle reads its own copy of it by offset); the
  // path is then only a name.
  static voidpf open(voidpf opaque, const void* path, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    const int* archiveFd = static_cast<const int*>(opaque);
    ScopedFd fd(archiveFd != nullptr
                    ? ::fcntl(*archiveFd, F_DUPFD_CLOEXEC, 0)
                    : ::open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC));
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

  // archiveFd: read that descriptor instead of opening the path (it must outlive the handles).
  static zlib_filefunc64_def functions(const int* archiveFd = nullptr) {
    zlib_filefunc64_def def;
    def.zopen64_file = &ArchiveReader::open;
    def.zread_file = &ArchiveReader::read;
    def.zwrite_file = &ArchiveReader::write;
    def.ztell64_file = &ArchiveReader::tell;
    def.zseek64_file = &ArchiveReader::seek;
    def.zclose_file = &ArchiveReader::close;
    def.zerror_file = &ArchiveReader::error;
    def.opaque = const_cast<int*>(archiveFd);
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
  // Near the end a slot takes the archive's whole tail: minizip looks for the end records
  // there backwards, a kilobyte at a time.
  Slot* slotFor(uint64_t pos) {
    for (int i = 0; i < 2; ++i) {
      if (slots_[i].holds(pos)) {
        recent_ = i;
        return &slots_[i];
      }
    }
    Slot& slot = slots_[1 - recent_];
    uint64_t start = pos;
    if (pos < size_ && size_ - pos < kBufferSize) {
      start = size_ > kBufferSize ? size_ - kBufferSize : 0;
    }
    for (;;) {
      ssize_t n = ::pread(fd_.get(), slot.data.get(), kBufferSize, static_cast<off_t>(start));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = 1;
      if (n <= 0) return nullptr;
      if (start + static_cast<uint64_t>(n) <= pos) return nullptr;  // the file shrank
      slot.start = start;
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

// Every path of an entry is resolved below the destination without following a link (the
// staging directory may hold links another process planted): a level that cannot be made or
// entered ends the walk with a message, and the entry's file cannot be created.
ScopedFd makeDirectoryWalk(int dirfd, std::string dir) {
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string unreachable;
  ScopedFd made = beneath::openDirectory(dirfd, dir, /*create=*/true, kDirectoryMode,
                                         &unreachable);
  if (!made.valid() && !unreachable.empty()) {
    std::printf("couldn't create directory %s\n", unreachable.c_str());
  }
  return made;
}

// The directory a thread made or wrote into last, kept open below the destination: an
// archive lists a directory's entries one after another, so most entries then need no walk.
class ParentCache {
 public:
  // The open directory at path below dirfd ("" is dirfd itself) if it is the kept one, or
  // once it could be resolved without being made; else -1.
  int find(int dirfd, const std::string& path) {
    if (fd_.valid() && path == path_) return fd_.get();
    ScopedFd opened = beneath::openDirectory(dirfd, path, /*create=*/false, 0);
    return opened.valid() ? keep(path, std::move(opened)) : -1;
  }
  int keep(const std::string& path, ScopedFd fd) {
    path_ = path;
    fd_ = std::move(fd);
    return fd_.get();
  }

 private:
  std::string path_;
  ScopedFd fd_;
};

// name split at its last "/": the directory part ("" at the top) and the last component.
void splitName(const std::string& name, std::string& parent, std::string& leaf) {
  const size_t sep = name.rfind('/');
  parent = sep == std::string::npos ? std::string() : name.substr(0, sep);
  leaf = sep == std::string::npos ? name : name.substr(sep + 1);
}

bool isPlainComponent(const std::string& leaf) {
  return !leaf.empty() && leaf != "." && leaf != "..";
}

// A directory entry whose parents have no entries of their own still gets its whole path. The
// usual one, a new level below the directory made before it, is made there; anything else
// takes the walk (which names a level it cannot make).
void makeDirectoryEntry(int dirfd, const std::string& name, ParentCache& cache) {
  std::string path = name, parent, leaf;
  if (!path.empty() && path.back() == '/') path.pop_back();
  splitName(path, parent, leaf);
  const int parentFd = isPlainComponent(leaf) ? cache.find(dirfd, parent) : -1;
  if (parentFd >= 0) {
    (void)::mkdirat(parentFd, leaf.c_str(), kDirectoryMode);
    ScopedFd made(
        ::openat(parentFd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid()) {
      (void)cache.keep(path, std::move(made));
      return;
    }
  }
  (void)makeDirectoryWalk(dirfd, name);
}

// A new file with the given permission bits: whatever had the name (a planted link, a hard
// link to someone's file) is replaced, never written through.
ScopedFd createOutputFile(int dirfd, const std::string& name, mode_t mode, ParentCache& cache) {
  std::string parent, leaf;
  splitName(name, parent, leaf);
  int parentFd = cache.find(dirfd, parent);
  if (parentFd < 0) {
    if (parent.empty()) return ScopedFd();
    ScopedFd made = makeDirectoryWalk(dirfd, parent);
    if (!made.valid()) return made;
    parentFd = cache.keep(parent, std::move(made));
  }
  return beneath::createFileIn(parentFd, leaf, mode);
}

// What an extraction may still use; unlimited unless the caller set limits. Shared by the
// extraction's threads.
struct Budget {
  std::atomic<uint64_t> bytesLeft{UINT64_MAX};
  std::atomic<uint64_t> declaredLeft{0};  // declared sizes of the entries not extracted yet
  bool checkFreeSpace = false;
  int dirfd = AT_FDCWD;
  // What is told of the extraction's bytes (progress may be null).
  const UnzipProgress* progress = nullptr;
  uint64_t declaredTotal = 0;
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<int64_t> nextReportNs{0};
  std::mutex reporting;  // one report at a time
};

constexpr std::chrono::milliseconds kProgressInterval{100};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts n more bytes written and tells them when the interval has passed (or always, with
// force). A thread that finds another one telling goes on.
void advance(Budget& budget, uint64_t n, bool force = false) {
  const uint64_t done = budget.bytesDone.fetch_add(n) + n;
  if (budget.progress == nullptr || !*budget.progress) return;
  const int64_t now = nowNs();
  if (!force && now < budget.nextReportNs.load()) return;
  std::unique_lock<std::mutex> telling(budget.reporting, std::defer_lock);
  if (force) {
    telling.lock();
  } else if (!telling.try_lock()) {
    return;
  }
  if (!force && now < budget.nextReportNs.load()) return;
  budget.nextReportNs = now + std::chrono::nanoseconds(kProgressInterval).count();
  (*budget.progress)(force ? budget.bytesDone.load() : done, budget.declaredTotal);
}

// Takes n bytes from the budget; false when fewer are left.
bool takeBytes(std::atomic<uint64_t>& left, uint64_t n) {
  uint64_t have = left.load();
  do {
    if (n > have) return false;
  } while (!left.compare_exchange_weak(have, have - n));
  return true;
}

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
    if (!takeBytes(budget.bytesLeft, static_cast<uint64_t>(n))) return kTooLarge;
    advance(budget, static_cast<uint64_t>(n));
    filled += static_cast<size_t>(n);
    const bool last = n == 0;
    if (last || filled + kReadBufferSize > kStagingSize) {
      if (!posix_io::writeAll(fd, buffer, filled)) return kWriteFailed;
      filled = 0;
    }
    if (last) return UNZ_OK;
  }
}

// Entries deflated to and from at most this size are inflated in one piece by libdeflate
// (whole-buffer, two to three times zlib's speed); bigger ones stream through zlib. Stored
// entries are copied in pieces of this size. Each extraction thread holds at most two such
// buffers.
constexpr uint64_t kWholeEntryMax = 4u << 20;

// What one extraction thread reuses from entry to entry.
class EntryBuffers {
 public:
  EntryBuffers()
      : staging_(new (std::nothrow) char[kStagingSize]),
        inflater_(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor) {}
  EntryBuffers(const EntryBuffers&) = delete;
  EntryBuffers& operator=(const EntryBuffers&) = delete;

  bool usable() const { return staging_ != nullptr; }
  char* staging() const { return staging_.get(); }
  libdeflate_decompressor* inflater() const { return inflater_.get(); }
  // Room for an entry's raw and inflated bytes; false when there is no memory for them.
  [[nodiscard]] bool reserve(size_t rawBytes, size_t inflatedBytes) {
    return grow(raw_, rawCapacity_, rawBytes) && grow(inflated_, inflatedCapacity_, inflatedBytes);
  }
  char* raw() const { return raw_.get(); }
  char* inflated() const { return inflated_.get(); }
  ParentCache& parents() { return parents_; }

 private:
  static bool grow(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t bytes) {
    if (bytes <= capacity && buffer != nullptr) return true;
    buffer.reset(new (std::nothrow) char[std::max<size_t>(bytes, 1)]);
    capacity = buffer != nullptr ? std::max<size_t>(bytes, 1) : 0;
    return buffer != nullptr;
  }

  std::unique_ptr<char[]> staging_;
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater_;
  std::unique_ptr<char[]> raw_;
  size_t rawCapacity_ = 0;
  std::unique_ptr<char[]> inflated_;
  size_t inflatedCapacity_ = 0;
  ParentCache parents_;
};

// How an entry's bytes reach its file.
enum class EntryPath {
  kWhole,   // deflated, inflated in one piece from its raw bytes
  kStored,  // stored, copied from the archive
  kStream,  // through minizip and zlib (large, encrypted or unusual entries)
};

EntryPath entryPath(const unz_file_info64& info, const EntryBuffers& buffers) {
  if ((info.flag & 1) != 0) return EntryPath::kStream;  // encrypted: minizip refuses it
  if (info.compression_method == 0 && info.compressed_size == info.uncompressed_size) {
    return EntryPath::kStored;
  }
  if (buffers.inflater() != nullptr && info.compression_method == Z_DEFLATED &&
      info.uncompressed_size <= kWholeEntryMax && info.compressed_size <= kWholeEntryMax) {
    return EntryPath::kWhole;
  }
  return EntryPath::kStream;
}

// size bytes of the archive at offset; false for a short archive or a read error.
bool readArchiveAt(int archiveFd, char* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(archiveFd, out + done, size - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The entry's raw deflate data, read at its offset once minizip has checked its local header,
// inflated in one piece, checked against its CRC and written. The codes are those of the
// streaming path: minizip's UNZ_ERRNO for an archive that ends early, zlib's Z_DATA_ERROR for
// damaged data, a CRC mismatch when the data inflates past its declared size or to other
// bytes.
int inflateEntryWhole(int archiveFd, uint64_t offset, int fd, const unz_file_info64& info,
                      EntryBuffers& buffers, Budget& budget) {
  const size_t rawSize = static_cast<size_t>(info.compressed_size);
  const size_t declared = static_cast<size_t>(info.uncompressed_size);
  if (!buffers.reserve(rawSize, declared)) return UNZ_INTERNALERROR;
  if (!readArchiveAt(archiveFd, buffers.raw(), rawSize, offset)) return UNZ_ERRNO;
  size_t inflated = 0;
  switch (libdeflate_deflate_decompress(buffers.inflater(), buffers.raw(), rawSize,
                                        buffers.inflated(), declared, &inflated)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return UNZ_CRCERROR;
    default:
      return Z_DATA_ERROR;
  }
  if (!takeBytes(budget.bytesLeft, inflated)) return kTooLarge;
  if (libdeflate_crc32(0, buffers.inflated(), inflated) != info.crc) return UNZ_CRCERROR;
  if (!posix_io::writeAll(fd, buffers.inflated(), inflated)) return kWriteFailed;
  advance(budget, inflated);
  return UNZ_OK;
}

// A stored entry's bytes, read at their offset in pieces, written and checked against the
// CRC as the streaming path does (what was written stays when it does not match).
int copyStoredEntry(int archiveFd, uint64_t offset, int fd, const unz_file_info64& info,
                    EntryBuffers& buffers, Budget& budget) {
  uint64_t left = info.uncompressed_size;
  if (!buffers.reserve(static_cast<size_t>(std::min<uint64_t>(left, kWholeEntryMax)), 0)) {
    return UNZ_INTERNALERROR;
  }
  uint32_t crc = 0;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kWholeEntryMax));
    if (!readArchiveAt(archiveFd, buffers.raw(), n, offset)) return UNZ_ERRNO;
    if (!takeBytes(budget.bytesLeft, n)) return kTooLarge;
    crc = libdeflate_crc32(crc, buffers.raw(), n);
    if (!posix_io::writeAll(fd, buffers.raw(), n)) return kWriteFailed;
    advance(budget, n);
    offset += n;
    left -= n;
  }
  return crc == info.crc ? UNZ_OK : UNZ_CRCERROR;
}

// The permission bits of the entry's file: the stored Unix mode ANDed with the mask (the type
// bits, a symbolic link's among them, never reach it: it stays a plain file), or -1 for the
// default of a new file.
int entryMode(const unz_file_info64& info, unsigned short modeMask) {
  if (!hostCarriesUnixMode(info.version)) return -1;
  const mode_t mode = static_cast<mode_t>((info.external_fa >> 16) & 0xffff);
  if (mode == 0) return -1;
  return static_cast<int>(mode & modeMask & 07777);
}

// The process's umask, read without changing it (umask() would, for every thread); -1 when
// it cannot be read.
int currentUmask() {
  const ScopedFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string status;
  if (!fd.valid() || !posix_io::readAll(fd.get(), status, 1u << 16)) return -1;
  const size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const long value = std::strtol(status.c_str() + at + 7, &end, 8);
  return end != status.c_str() + at + 7 && value >= 0 && value <= 0777 ? static_cast<int>(value)
                                                                         : -1;
}

// The entry's local date and time as a time_t, or -1. mktime reads the time zone, which is
// process state: only the thread that reads the archive's directory converts.
std::time_t entryTime(const unz_file_info64& info) {
  std::tm tm{};
  tm.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  tm.tm_min = static_cast<int>(info.tmu_date.tm_min);
  tm.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  tm.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  tm.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  int year = static_cast<int>(info.tmu_date.tm_year);
  tm.tm_year = year > 1900 ? year - 1900 : year;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void applyTime(int fd, std::time_t t) {
  if (t == static_cast<std::time_t>(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  (void)::futimens(fd, times);
}

// One entry's way to its file. umask: the process's (-1: unknown); a file created with its
// bits under it needs no chmod.
struct EntryTarget {
  int archiveFd;
  int dirfd;
  unsigned short modeMask;
  int umask;
};

int extractFileEntry(unzFile archive, const EntryTarget& target, const std::string& name,
                     const unz_file_info64& info, std::time_t mtime, EntryBuffers& buffers,
                     Budget& budget) {
  const EntryPath path = entryPath(info, buffers);
  int method = 0;
  int level = 0;
  int err = path != EntryPath::kStream
                ? unzOpenCurrentFile3(archive, &method, &level, /*raw=*/1, nullptr)
                : unzOpenCurrentFilePassword(archive, nullptr);
  if (err != UNZ_OK) {
    unzCloseCurrentFile(archive);
    return err;
  }
  OpenEntry entry(archive);
  const int mode = entryMode(info, target.modeMask);
  ScopedFd out = createOutputFile(target.dirfd, name, mode >= 0 ? mode : kFileMode,
                                  buffers.parents());
  if (!out.valid()) return kBadDestination;
  const uint64_t offset = unzGetCurrentFileZStreamPos64(archive);
  switch (path) {
    case EntryPath::kWhole:
      err = inflateEntryWhole(target.archiveFd, offset, out.get(), info, buffers, budget);
      break;
    case EntryPath::kStored:
      err = copyStoredEntry(target.archiveFd, offset, out.get(), info, buffers, budget);
      break;
    case EntryPath::kStream:
      err = copyEntryData(archive, out.get(), buffers.staging(), budget);
      break;
  }
  if (err != UNZ_OK) return err;
  // A new file's bits are the asked ones less the umask; set beyond them, and always where
  // set-id or sticky bits are asked for (creation may drop those).
  if (mode >= 0 && (target.umask < 0 || (mode & target.umask) != 0 || (mode & 07000) != 0)) {
    (void)::fchmod(out.get(), static_cast<mode_t>(mode));
  }
  applyTime(out.get(), mtime);
  if (!out.close()) return kWriteFailed;
  return entry.close();
}

// One entry of the archive's directory, as the extraction needs it again later.
struct PlannedEntry {
  unz64_file_pos pos{};
  unz_file_info64 info{};
  std::string name;
  std::time_t mtime = -1;
  bool directory = false;
};

// The archive's directory, read in order without writing anything. An entry that the
// extraction refuses by its name (absolute, "..", 256 bytes and longer) is marked by
// refusedAt; a record that cannot be read ends the walk with its code (walkError), and only
// the entries before it are listed.
struct Plan {
  std::vector<PlannedEntry> entries;
  size_t refusedAt = SIZE_MAX;
  int walkError = UNZ_OK;
  uint64_t declaredTotal = 0;
};

// mktime looks at the time zone's file on every call; entries share few dates.
using EntryTimes = std::map<uLong, std::time_t>;

int readEntry(unzFile archive, PlannedEntry& entry, bool& refused, EntryTimes& times) {
  char nameBuffer[kNameBufferSize];
  int err = unzGetCurrentFileInfo64(archive, &entry.info, nameBuffer, sizeof nameBuffer,
                                    nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) return err;
  err = unzGetFilePos64(archive, &entry.pos);
  if (err != UNZ_OK) return err;
  // minizip leaves a name that fills the buffer unterminated; such names are refused.
  refused = entry.info.size_filename >= kNameBufferSize;
  if (refused) return UNZ_OK;
  entry.name = nameBuffer;
  refused = isUnsafeName(entry.name);
  const size_t sep = lastSeparator(entry.name);
  entry.directory = sep == std::string::npos ? entry.name.empty() : sep + 1 == entry.name.size();
  if (!entry.directory) {
    const auto known = times.find(entry.info.dosDate);
    entry.mtime = known != times.end() ? known->second
                                       : times[entry.info.dosDate] = entryTime(entry.info);
  }
  return UNZ_OK;
}

Plan planEntries(unzFile archive, ZPOS64_T count) {
  Plan plan;
  EntryTimes times;
  plan.walkError = unzGoToFirstFile(archive);
  for (ZPOS64_T i = 0; plan.walkError == UNZ_OK && i < count; ++i) {
    PlannedEntry entry;
    bool refused = false;
    plan.walkError = readEntry(archive, entry, refused, times);
    if (plan.walkError != UNZ_OK) break;
    if (refused && plan.refusedAt == SIZE_MAX) plan.refusedAt = plan.entries.size();
    plan.declaredTotal += std::min<uint64_t>(entry.info.uncompressed_size,
                                             UINT64_MAX - plan.declaredTotal);
    plan.entries.push_back(std::move(entry));
    if (i + 1 < count) plan.walkError = unzGoToNextFile(archive);
  }
  return plan;
}

// Checks the archive's declared extent against the limits before anything is written.
int checkLimits(const Plan& plan, ZPOS64_T count, const UnzipLimits& limits, Budget& budget) {
  if (limits.maxEntries != 0 && count > limits.maxEntries) return kTooLarge;
  if (limits.maxTotalBytes == 0 && !limits.checkFreeSpace) return UNZ_OK;
  // The sums need the whole directory.
  if (plan.walkError != UNZ_OK) return plan.walkError;
  if (limits.maxTotalBytes != 0) {
    if (plan.declaredTotal > limits.maxTotalBytes) return kTooLarge;
    budget.bytesLeft = limits.maxTotalBytes;
  }
  budget.declaredLeft = plan.declaredTotal;
  budget.checkFreeSpace = limits.checkFreeSpace;
  if (limits.checkFreeSpace && !roomFor(budget.dirfd, plan.declaredTotal, count)) {
    return kNoSpace;
  }
  return UNZ_OK;
}

int extractPlanned(unzFile archive, const PlannedEntry& entry, const EntryTarget& target,
                   EntryBuffers& buffers, Budget& budget) {
  int err = unzGoToFilePos64(archive, const_cast<unz64_file_pos*>(&entry.pos));
  if (err != UNZ_OK) return err;
  if (budget.checkFreeSpace && entry.info.uncompressed_size >= kFreeSpaceCheckSize &&
      !roomFor(target.dirfd, budget.declaredLeft.load(), 1)) {
    return kNoSpace;
  }
  uint64_t declared = budget.declaredLeft.load();
  while (!budget.declaredLeft.compare_exchange_weak(
      declared, declared - std::min<uint64_t>(declared, entry.info.uncompressed_size))) {
  }
  return extractFileEntry(archive, target, entry.name, entry.info, entry.mtime, buffers, budget);
}

// The file entries of one extraction, taken in archive order by any number of threads, each
// with an archive handle of its own. An entry after the first failing one is not started; the
// result is the code of the first failing entry in archive order, as one thread would give.
class ParallelFiles {
 public:
  ParallelFiles(const std::vector<const PlannedEntry*>& files, const EntryTarget& target,
                Budget& budget)
      : files_(files), codes_(files.size(), UNZ_OK), target_(target), budget_(budget) {}

  // Any thread; returns when no entry is left for it.
  void work(unzFile archive) {
    EntryBuffers buffers;
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= files_.size() || i > firstFailure_.load()) return;
      const int code = buffers.usable()
                           ? extractPlanned(archive, *files_[i], target_, buffers, budget_)
                           : UNZ_INTERNALERROR;
      if (code != UNZ_OK) fail(i, code);
    }
  }

  // After every worker has been joined.
  int result() const {
    const size_t first = firstFailure_.load();
    return first == SIZE_MAX ? UNZ_OK : codes_[first];
  }

 private:
  void fail(size_t i, int code) {
    codes_[i] = code;  // each index is taken by one thread only
    size_t first = firstFailure_.load();
    while (i < first && !firstFailure_.compare_exchange_weak(first, i)) {
    }
  }

  const std::vector<const PlannedEntry*>& files_;
  std::vector<int> codes_;
  const EntryTarget target_;
  Budget& budget_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstFailure_{SIZE_MAX};
};

// A helper thread of the extraction with its own handle on the archive. One that cannot open
// the archive does nothing; the others, and the calling thread, take its share.
class ExtractionThread : public Thread_posix {
 public:
  ExtractionThread(const int& archiveFd, ParallelFiles& files)
      : Thread_posix("Unzip", /*detached=*/false), archiveFd_(archiveFd), files_(files) {}

  void run() override {
    zlib_filefunc64_def io = ArchiveReader::functions(&archiveFd_);
    ScopedArchive archive(unzOpen2_64(kArchiveName, &io));
    if (archive.get() != nullptr) files_.work(archive.get());
  }

 private:
  const int& archiveFd_;
  ParallelFiles& files_;
};

// One thread per processor this process may run on, at most kMaxThreads, and none beyond
// one per kEntriesPerThread file entries.
constexpr size_t kMaxThreads = 8;
constexpr size_t kEntriesPerThread = 4;

size_t threadCount(size_t fileEntries) {
  cpu_set_t cpus;
  size_t processors = 1;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    processors = static_cast<size_t>(CPU_COUNT(&cpus));
  }
  const size_t byEntries = std::max<size_t>(1, fileEntries / kEntriesPerThread);
  return std::max<size_t>(1, std::min({processors, kMaxThreads, byEntries}));
}

int extractFiles(const int& archiveFd, unzFile archive,
                 const std::vector<const PlannedEntry*>& files, const EntryTarget& target,
                 Budget& budget) {
  ParallelFiles work(files, target, budget);
  std::vector<std::unique_ptr<ExtractionThread>> helpers;
  for (size_t i = 1; i < threadCount(files.size()); ++i) {
    helpers.push_back(std::make_unique<ExtractionThread>(archiveFd, work));
    // A helper that cannot be made leaves its share to the others and this thread.
    if (!helpers.back()->start()) helpers.pop_back();
  }
  work.work(archive);
  for (auto& helper : helpers) {
    if (!helper->join()) std::abort();  // a joinable thread of ours can always be joined
  }
  return work.result();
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
  ScopedFd opened(::open(destDir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return false;
  dirfd = opened.get();
  fd = std::move(opened);
  return true;
}

// The archive's directory is read first (limits, names); directory entries are made in
// archive order on this thread, then the file entries are inflated by several threads.
int extractAll(const int& archiveFd, unzFile archive, int dirfd, unsigned short modeMask,
               const UnzipLimits& limits, const UnzipProgress& progress) {
  unz_global_info64 global;
  int err = unzGetGlobalInfo64(archive, &global);
  if (err != UNZ_OK) return err;
  // minizip cannot position on the first entry of an empty directory; nothing to do then.
  if (global.number_entry == 0) return UNZ_OK;
  const Plan plan = planEntries(archive, global.number_entry);
  Budget budget;
  budget.dirfd = dirfd;
  budget.progress = &progress;
  budget.declaredTotal = plan.declaredTotal;
  err = checkLimits(plan, global.number_entry, limits, budget);
  if (err != UNZ_OK) return err;
  // The entries one thread would reach before it stopped, and the code it would stop with.
  const size_t end = std::min(plan.refusedAt, plan.entries.size());
  const int endCode = plan.refusedAt < plan.entries.size() ? kBadDestination : plan.walkError;
  std::vector<const PlannedEntry*> files;
  ParentCache made;
  for (size_t i = 0; i < end; ++i) {
    if (plan.entries[i].directory) {
      makeDirectoryEntry(dirfd, plan.entries[i].name, made);
    } else {
      files.push_back(&plan.entries[i]);
    }
  }
  const EntryTarget target{archiveFd, dirfd, modeMask, currentUmask()};
  err = extractFiles(archiveFd, archive, files, target, budget);
  if (err == UNZ_OK && endCode == UNZ_OK) advance(budget, 0, /*force=*/true);
  return err != UNZ_OK ? err : endCode;
}

// minizip cannot open an archive whose end record sits at offset 0, which is exactly an
// archive without entries (with an optional comment). Recognise that one by its record.
bool isEmptyArchive(int fd) {
  constexpr size_t kEndRecordSize = 22;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < static_cast<off_t>(kEndRecordSize) ||
      st.st_size > static_cast<off_t>(kEndRecordSize + 0xffff)) {
    return false;
  }
  unsigned char r[kEndRecordSize];
  if (::pread(fd, r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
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
  const ScopedFd archive(::open(zipFile, O_RDONLY | O_CLOEXEC));
  if (archive.valid()) return unzip(archive.get(), destDir, modeMask, limits);
  ScopedFd destination;
  int dirfd = AT_FDCWD;
  return openDestination(destDir, destination, dirfd) ? kCannotOpenArchive : kBadDestination;
}

int unzip(int archiveFd, const char* destDir, unsigned short modeMask,
          const UnzipLimits& limits, const UnzipProgress& progress) {
  ScopedFd destination;
  int dirfd = AT_FDCWD;
  if (!openDestination(destDir, destination, dirfd)) return kBadDestination;
  const int fd = archiveFd;  // the helpers read it through a reference that outlives them
  ScopedArchive archive(openArchive(fd));
  if (archive.get() == nullptr) return isEmptyArchive(fd) ? UNZ_OK : kCannotOpenArchive;
  return extractAll(fd, archive.get(), dirfd, modeMask, limits, progress);
}

unzFile openArchive(const int& archiveFd) {
  zlib_filefunc64_def io = ArchiveReader::functions(&archiveFd);
  return unzOpen2_64(kArchiveName, &io);
}

}  // namespace zip
