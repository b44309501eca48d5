/*
 * Runs one HTTP transfer into a file on two threads: the calling one starts it and sleeps, while
 * the request's events open, fill and close the file on the browser's main thread. The two meet in
 * a small state under finishMutex (result, body descriptor, generation, byte count), and
 * finishEvent wakes the waiter after a change. With onBody set, the waiter reads the written bytes
 * back through a descriptor of its own. An ending closes the file and stops the request before it
 * publishes the result, since the waiter may then destroy the downloader.
 */
#include "download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "BeneathPath.h"
#include "Log.h"
#include "ScopedFd.h"
#include "formattstring.h"
#include "posix_io.h"


// Logs a failure's line at the caller's place and keeps it as the download's failure.
#define DOWNLOAD_FAILURE(kind, ...)                           \
  do {                                                        \
    std::string failureLine;                                  \
    formattstringA(failureLine, __VA_ARGS__);                 \
    TLOG(dllog)("%s", failureLine.c_str());                   \
    noteFailure(DownloadFailure::Kind::kind, failureLine);    \
  } while (0)

namespace {

// The waiting thread reads the body back in pieces of this size.
constexpr size_t kBodyPieceSize = 256 * 1024;

// A new file at path: whatever had its name is replaced, never written through, and no link
// is followed to its directory's last level or below (another process may plant one there).
ScopedFd createOutputFile(const std::string& path) {
  // "/a/b/core" gives directory "/a/b" and name "core"; "/core" gives "/" and "core"; a bare
  // "core" is created in ".".
  const std::string::size_type slash = path.rfind('/');
  // No trailing "/": that would follow a link in the directory's place.
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  ScopedFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return parent;
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return beneath::createFile(parent.get(), name, 0666);
}

}  // namespace

FileDownloader::FileDownloader(Log& log, NPP instance) : dllog(log), instance(instance) {}

FileDownloader::~FileDownloader() {
  // The request refers to this object as its client, and freeing it joins the loader thread, so it
  // goes before the members its events use.
  request.reset();
  (void)closeOutputFile();
}

bool FileDownloader::downloadUrl(const std::string& url, const std::string& path) {
  {
    Synchronized guard(finishMutex);
    finished = false;
    downloadResult = false;
    (void)finishEvent.reset();
  }
  outputFilename = path;
  // The member is set before the start: the first event may arrive at once.
  request = download_platform::createRequest(url, options, instance, *this);
  if (!request) return false;
  if (!download_platform::startRequest(*request, options)) {
    request.reset();
    return false;
  }
  return true;
}

bool FileDownloader::waitForDownload() {
  // Generation 0 stands for no response yet: the first shareBodyFile makes it 1, and the mismatch
  // makes handOnBody take its descriptor.
  ScopedFd reading;
  uint64_t generation = 0;
  uint64_t handedOn = 0;
  bool readBackFailed = false;
  for (;;) {
    bool done;
    bool result;
    bool more;
    {
      Synchronized guard(finishMutex);
      done = finished;
      result = downloadResult;
      // After a failed read-back this stays false, so the loop just sleeps until the transfer ends
      // instead of trying again.
      more = options.onBody && !readBackFailed &&
             (bodyGeneration != generation || handedOn < bodyEnd);
      // Under the lock that every change takes before it sets the event: none is missed.
      if (!done && !more) (void)finishEvent.reset();
    }
    // A failed transfer returns at once, without handing on the rest; a successful one first
    // passes through the branch below until the whole body is handed on.
    if (done && !result) return false;
    if (more) {
      if (!handOnBody(reading, generation, handedOn)) {
        const int err = errno;
        TLOG(dllog)("Unable to read back the downloaded file, errno %d.", err);
        readBackFailed = true;
      }
      continue;
    }
    if (done) return result && !readBackFailed;
    (void)finishEvent.wait(-1);
  }
}

bool FileDownloader::handOnBody(ScopedFd& reading, uint64_t& generation, uint64_t& handedOn) {
  uint64_t end;
  {
    Synchronized guard(finishMutex);
    if (bodyGeneration != generation) {
      generation = bodyGeneration;
      handedOn = 0;
      // A duplicate of its own lets the main thread replace or close bodyFile while this thread
      // reads without the lock.
      reading = ScopedFd(bodyFile.valid() ? ::fcntl(bodyFile.get(), F_DUPFD_CLOEXEC, 0) : -1);
      if (!reading.valid()) return false;
    }
    // A snapshot: bytes written after this are found by the next round of waitForDownload.
    end = bodyEnd;
  }
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kBodyPieceSize]);
  if (!piece) {
    errno = ENOMEM;
    return false;
  }
  while (handedOn < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPieceSize, end - handedOn));
    // The duplicate shares its file offset with the descriptor being written, so a plain read
    // would move the writer's position; pread leaves it alone. With 600000 bytes shared and 524288
    // handed on, the last piece is 75712 bytes.
    const ssize_t n = ::pread(reading.get(), piece.get(), want, static_cast<off_t>(handedOn));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // shorter than what was written to it
      return false;
    }
    options.onBody(handedOn, piece.get(), static_cast<size_t>(n));
    handedOn += static_cast<uint64_t>(n);
  }
  return true;
}

void FileDownloader::shareBodyFile() {
  if (!options.onBody) return;
  Synchronized guard(finishMutex);
  // A failed duplicate is not reported here: the new generation makes the waiter look at bodyFile,
  // find it invalid and fail the read-back.
  bodyFile = ScopedFd(::fcntl(outputFile.get(), F_DUPFD_CLOEXEC, 0));
  ++bodyGeneration;
  bodyEnd = 0;
  (void)finishEvent.set();
}

void FileDownloader::bodyWritten() {
  if (!options.onBody) return;
  Synchronized guard(finishMutex);
  // Called after writeAll has succeeded, so the waiter is never told of bytes that are not yet in
  // the file.
  bodyEnd = written;
  (void)finishEvent.set();
}

void FileDownloader::finalizeDownloadWithResult(bool result) {
  (void)closeOutputFile();
  stopRequest();
  Synchronized guard(finishMutex);
  finished = true;
  downloadResult = result;
  // Set under the lock: the waiter reads the result under it, so the event is not touched
  // once the waiter may destroy it.
  (void)finishEvent.set();
}

void FileDownloader::didReceiveResponse(long status, int64_t length) {
  length_ = length;
  if (status != 200) {
    // The failure is noted before failTransfer, here and in the other handlers: that call
    // publishes the result, after which the waiter may read failure_ and free this object.
    DOWNLOAD_FAILURE(kHttpStatus, "Got (unexpected) %d response.", static_cast<int>(status));
    failTransfer();
    return;
  }
  (void)closeOutputFile();
  written = 0;
  outputFile = createOutputFile(outputFilename);
  if (!outputFile.valid()) {
    // Saved first, because formatting and logging may change errno.
    int err = errno;
    DOWNLOAD_FAILURE(kDisk, "Unable to open file: \"%s\", errno %d.", outputFilename.c_str(), err);
    failTransfer();
    return;
  }
  shareBodyFile();
}

void FileDownloader::didReceiveData(const char* data, size_t size) {
  if (!outputFile.valid()) return;  // no 200 response yet: nothing to write to
  // Subtracting avoids an overflowing sum, and written cannot exceed maxBytes because this check
  // comes before it grows. With a limit of 100 and 90 written, 10 more bytes pass and 11 fail.
  if (options.maxBytes != 0 && size > options.maxBytes - written) {
    DOWNLOAD_FAILURE(kTooLarge, "Download failed: the file is larger than %llu bytes.",
                static_cast<unsigned long long>(options.maxBytes));
    failTransfer();
    return;
  }
  written += size;
  if (!posix_io::writeAll(outputFile.get(), data, size)) {
    int err = errno;
    DOWNLOAD_FAILURE(kDisk, "Error writing to output file, errno %d.", err);
    failTransfer();
    return;
  }
  bodyWritten();
  if (options.progress) options.progress(written, length_);
}

void FileDownloader::didFailWithError(const std::string& description, const std::string& reason) {
  std::string text;
  formattstringA(text, "%s - %s", description.c_str(), reason.c_str());
  // The platform can refuse an oversized body itself, before didReceiveData sees it; this gives
  // both cases the same kind.
  const bool tooLarge = options.maxBytes != 0 && download_platform::isSizeLimitFailure(description);
  if (tooLarge) {
    DOWNLOAD_FAILURE(kTooLarge, "Download failed: %s", text.c_str());
  } else {
    DOWNLOAD_FAILURE(kNetwork, "Download failed: %s", text.c_str());
  }
  failTransfer();
}

void FileDownloader::didFinishLoading() {
  TLOG(dllog)("Download complete.");
  stopRequest();
  if (options.keepFile && outputFile.valid()) {
    // Taken before the close below, as it needs outputFile still open; it shares that descriptor's
    // file offset.
    keptFile_ = ScopedFd(::fcntl(outputFile.get(), F_DUPFD_CLOEXEC, 0));
    if (!keptFile_.valid()) {
      int err = errno;
      DOWNLOAD_FAILURE(kDisk, "Unable to keep the output file open, errno %d.", err);
      (void)closeOutputFile();
      deleteOutputFile();
      finalizeDownloadWithResult(false);
      return;
    }
  }
  // A failed close can be the first report of a lost write; the file is then not complete.
  if (!closeOutputFile()) {
    int err = errno;
    DOWNLOAD_FAILURE(kDisk, "Error writing to output file, errno %d.", err);
    (void)keptFile_.close();
    deleteOutputFile();
    finalizeDownloadWithResult(false);
    return;
  }
  finalizeDownloadWithResult(true);
}

void FileDownloader::noteFailure(DownloadFailure::Kind kind, const std::string& line) {
  // Later failures are often consequences of the first, so the first one is kept as the cause.
  if (failure_.kind != DownloadFailure::Kind::kNone) return;
  failure_.kind = kind;
  failure_.text = line;
}

void FileDownloader::failTransfer() {
  stopRequest();
  (void)closeOutputFile();
  deleteOutputFile();
  finalizeDownloadWithResult(false);
}

void FileDownloader::stopRequest() {
  // Only cancels: freeing would join the loader thread, which is left to the calling thread.
  if (request) download_platform::cancelRequest(*request);
}

bool FileDownloader::closeOutputFile() { return outputFile.close(); }

void FileDownloader::deleteOutputFile() { (void)::unlink(outputFilename.c_str()); }

bool http_download_file(const std::string& url, const std::string& path, Log& log, NPP instance,
                        const DownloadOptions& options, DownloadFailure* failure,
                        ScopedFd* file) {
  TLOG(log)("Downloading file %s to %s.", url.c_str(), path.c_str());
  FileDownloader downloader(log, instance);
  DownloadOptions used = options;
  // Whether a descriptor is kept depends on file alone; the caller's own keepFile is overridden.
  used.keepFile = file != nullptr;
  downloader.setOptions(used);
  if (!downloader.downloadUrl(url, path)) {
    TLOG(log)("downloadUrl failed.");
    if (failure != nullptr) *failure = {DownloadFailure::Kind::kNetwork, "downloadUrl failed."};
    return false;
  }
  const bool ok = downloader.waitForDownload();
  if (ok && file != nullptr) *file = downloader.takeFile();
  if (!ok && failure != nullptr) {
    *failure = downloader.failure();
    // No event noted a failure when the transfer succeeded but its body could not be read back for
    // onBody; the kind is then kNetwork and the text stays empty.
    if (failure->kind == DownloadFailure::Kind::kNone) {
      failure->kind = DownloadFailure::Kind::kNetwork;
    }
  }
  return ok;
}
