// Extraction of zip archives (the core package) on the install thread.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>

namespace zip {

// Owns an open archive; closes it when it goes.
class ScopedArchive {
 public:
  explicit ScopedArchive(unzFile file) : file_(file) {}
  ~ScopedArchive() {
    if (file_ != nullptr) unzClose(file_);
  }
  ScopedArchive(const ScopedArchive&) = delete;
  ScopedArchive& operator=(const ScopedArchive&) = delete;

  unzFile get() const { return file_; }

 private:
  unzFile file_;
};

// Unpacks every entry of zipFile below destDir ("" = the current directory; the working
// directory itself is never changed). Permission bits stored by Unix-like hosts are applied
// ANDed with modeMask; file times are set from the entry's local date and time.
//
// Returns 0 when every entry was extracted, -200 when the archive cannot be opened, -201 when
// destDir is unusable, an output file cannot be created or an entry name is unsafe (absolute,
// a ".." component, or 256 bytes and longer), -104 when the read buffer cannot be allocated,
// -1 when writing failed, and otherwise minizip's own code for the failing step (-105 for a
// CRC mismatch, -103 for a damaged record, negative zlib codes from inflating).
//
// The archive's directory is read first; directory entries are then made in archive order on
// the calling thread, and file entries are inflated by up to 8 threads (one per processor the
// process may run on, each with its own handle on the archive). The result is the code of the
// first failing entry in archive order, the same as on one processor. Entries that were
// extracted before a failure stay on disk, and after a failure so may later ones and every
// directory entry. Never logs (its threads log their start and end like every Thread_posix);
// the only output is "couldn't create directory %s\n" on standard output when a parent
// directory cannot be made.
//
// Threads: any one thread at a time per destination; it blocks until its helpers are joined.
//
//   int code = zip::unzip("/abs/corepkg-osx.zip", "/abs/Core-1.0.177", 0700);
[[nodiscard]] int unzip(const char* zipFile, const char* destDir, unsigned short modeMask);

// Bounds for an archive from outside. The archive's directory is read first: more entries or
// more declared bytes than allowed fail with kTooLarge before anything is written, and so do
// more bytes inflated than declared. With checkFreeSpace, the destination's file system must
// hold what remains (at the start and before every large entry), else kNoSpace.
struct UnzipLimits {
  uint64_t maxTotalBytes = 0;  // 0: no limit
  uint64_t maxEntries = 0;     // 0: no limit
  bool checkFreeSpace = false;
};
constexpr int kTooLarge = -202;
constexpr int kNoSpace = -203;

// unzip within limits; the same codes, plus kTooLarge and kNoSpace.
[[nodiscard]] int unzip(const char* zipFile, const char* destDir, unsigned short modeMask,
                        const UnzipLimits& limits);

// Told the bytes unpacked so far and the sum of the entries' declared sizes, at most every
// 100 ms and once when every entry is out; from any of the extraction's threads, one at a time.
using UnzipProgress = std::function<void(uint64_t done, uint64_t total)>;

// unzip of the archive open on archiveFd (read by offset, never by its path: what is unpacked
// is the file that was opened, whatever is put at its name meanwhile).
[[nodiscard]] int unzip(int archiveFd, const char* destDir, unsigned short modeMask,
                        const UnzipLimits& limits, const UnzipProgress& progress = nullptr);

// A minizip handle reading the archive open on archiveFd, or null; archiveFd must stay open
// and the referenced int alive until the handle is closed.
[[nodiscard]] unzFile openArchive(const int& archiveFd);

}  // namespace zip
