// HTTP download of one URL into one file, for the install thread.
//
// The transfer itself runs on the platform's URL loading (download_file_curl.cpp: libcurl on
// a loader thread of its own); its events reach FileDownloader on the browser's main thread,
// posted through MainThreadPoster. The calling thread sleeps until the transfer ends.
//
//   Log& log = ...;                     // messages go here (the install log)
//   if (!http_download_file(url, path, log, instance)) { ... }   // not on the main thread
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Event_posix.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"
#include "ScopedFd.h"
#include "npapi_abi.h"

class Log;

// How long the transfer may go without any byte arriving (also the limit for connecting).
constexpr std::chrono::milliseconds kDownloadIdleTimeout = std::chrono::seconds(60);
// A transfer slower than kDownloadLowSpeedBytes per second for kDownloadLowSpeedTime fails: a
// server that trickles a byte now and then never trips the idle limit.
constexpr long kDownloadLowSpeedBytes = 1024;
constexpr std::chrono::seconds kDownloadLowSpeedTime = std::chrono::seconds(60);

struct DownloadOptions {
  std::chrono::milliseconds idleTimeout = kDownloadIdleTimeout;
  long lowSpeedBytes = kDownloadLowSpeedBytes;
  std::chrono::seconds lowSpeedTime = kDownloadLowSpeedTime;
  // The body may not be longer than this (0: no limit); a longer one fails the transfer, early
  // when the server announces its length.
  uint64_t maxBytes = 0;
  // The install's task owner, cancelled on the main thread when the instance is being
  // destroyed. A request made after that cannot be created: its events would be dropped with
  // the instance. Without one the request is always made.
  std::shared_ptr<const MainThreadPoster::TaskOwner::Token> abandoned;
  // Handed every piece of the body once it is in the file, in order, read back from the file
  // on the waiting thread while the main thread writes on (so what it does with the body, such
  // as hashing it, costs the main thread nothing and overlaps the transfer). A piece at offset
  // 0 starts the body again (a new 200 response). The waiting thread reads what it gathered
  // once the download has returned.
  std::function<void(uint64_t offset, const char* data, size_t size)> onBody;
  // Called on the main thread with the bytes written so far and the body's length (-1 when the
  // server did not announce it), as they arrive (may be empty).
  std::function<void(uint64_t written, int64_t total)> progress;
  // Keep a descriptor of the written file (see http_download_file's file).
  bool keepFile = false;
};

// The events of one request, delivered on the browser's main thread. After the platform's
// cancelRequest returns, no further event is delivered.
// Why a download failed, for whoever tells the user: the kind and the log line that says it.
struct DownloadFailure {
  enum class Kind { kNone, kNetwork, kHttpStatus, kTooLarge, kDisk };
  Kind kind = Kind::kNone;
  std::string text;
};

class UrlConnectionClient {
 public:
  // length: of the body, as the server announced it; -1 when it did not.
  virtual void didReceiveResponse(long status, int64_t length) = 0;
  virtual void didReceiveData(const char* data, size_t size) = 0;
  virtual void didFailWithError(const std::string& description, const std::string& reason) = 0;
  virtual void didFinishLoading() = 0;

 protected:
  ~UrlConnectionClient() = default;
};

// The platform's URL loading, implemented beside this module (download_file_curl.cpp).
namespace download_platform {

class Request;
// Cancels the request if it still runs, waits for its loader to stop, frees it.
struct RequestDeleter {
  void operator()(Request* request) const;
};
using RequestPtr = std::unique_ptr<Request, RequestDeleter>;

// Creates, without starting it, a GET request for url that asks caches not to answer,
// follows up to 10 redirects (http and https only, never from https back to http), verifies TLS
// peers, and fails when no byte arrives for the idle timeout, when it runs below the low-speed
// limit, or when the body exceeds maxBytes. Its events for client will be posted to instance's main
// thread. Null when the request cannot be created. Any thread but the main thread.
RequestPtr createRequest(const std::string& url, const DownloadOptions& options, NPP instance,
                         UrlConnectionClient& client);

// Starts the transfer on a loader thread of its own. False when options.abandoned is set (the
// events would be dropped with the instance). From here on instanceDestroyed may deliver a
// failure event, so the caller must already hold the request where its handlers find it.
[[nodiscard]] bool startRequest(Request& request, const DownloadOptions& options);

// Stops the transfer; no event follows. Main thread; calling it again does nothing.
void cancelRequest(Request& request);

// The instance is going away and will drop what is posted to it: every running request of it
// gets a failure event now. Main thread.
void instanceDestroyed(NPP instance);
// Whether a failure event's description is the platform's for a body above options.maxBytes.
[[nodiscard]] bool isSizeLimitFailure(const std::string& description);

}  // namespace download_platform

// Receives one transfer's events and writes the body to the output file.
//
// Threads: created, started, waited on and destroyed by the calling thread (the install
// thread), which must not be the browser's main thread; the event handlers and
// finalizeDownloadWithResult run on the main thread. `finished` and `downloadResult` take
// finishMutex (annotated below); the output file is touched only by the main thread while the
// transfer runs. Every handler that ends the transfer stops the request before it finalizes,
// and finalizing is the last thing it does, because the waiter may free the downloader at once.
class FileDownloader : public UrlConnectionClient {
 public:
  FileDownloader(Log& log, NPP instance);
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Before downloadUrl.
  void setIdleTimeout(std::chrono::milliseconds timeout) { options.idleTimeout = timeout; }
  void setOptions(const DownloadOptions& newOptions) { options = newOptions; }

  // False when the request cannot be created; then no event will come, so don't wait.
  [[nodiscard]] bool downloadUrl(const std::string& url, const std::string& path);
  // Blocks until the transfer has ended, handing the body to options.onBody as it comes; true
  // when the whole 200 body is in the file (and, with onBody, was handed on).
  [[nodiscard]] bool waitForDownload();
  void finalizeDownloadWithResult(bool result);

  void didReceiveResponse(long status, int64_t length) override;
  void didReceiveData(const char* data, size_t size) override;
  void didFailWithError(const std::string& description, const std::string& reason) override;
  void didFinishLoading() override;

  // After waitForDownload: why it failed.
  const DownloadFailure& failure() const { return failure_; }
  // After a waitForDownload that succeeded with options.keepFile: the written file, open for
  // reading.
  ScopedFd takeFile() { return std::move(keptFile_); }

 private:
  // Keeps the first failure (its line is logged at the caller's place).
  void noteFailure(DownloadFailure::Kind kind, const std::string& line);
  void failTransfer();
  void stopRequest();
  [[nodiscard]] bool closeOutputFile();
  void deleteOutputFile();
  // Main thread: what the waiting thread reads the body back from, and how far.
  void shareBodyFile();
  void bodyWritten();
  // Waiting thread: hands on the body from what it has handed on so far up to the end that
  // was shared; false when it cannot be read back.
  [[nodiscard]] bool handOnBody(ScopedFd& reading, uint64_t& generation, uint64_t& handedOn);

  Log& dllog;  // borrowed; outlives the downloader
  const NPP instance;
  DownloadOptions options;
  std::string outputFilename;
  ScopedFd outputFile;
  ScopedFd keptFile_;  // main thread while the transfer runs; the waiter's after it
  uint64_t written = 0;
  int64_t length_ = -1;  // the body's announced length
  DownloadFailure failure_;  // downloading thread: written by the events, read after the wait
  Mutex_posix finishMutex;
  Event_posix finishEvent{/*manualReset=*/true, /*initiallySet=*/false};
  bool finished GUARDED_BY(finishMutex) = true;
  bool downloadResult GUARDED_BY(finishMutex) = false;
  // The body as far as it is written, for onBody: a descriptor of the output file, its
  // generation (one per 200 response) and the bytes in it.
  ScopedFd bodyFile GUARDED_BY(finishMutex);
  uint64_t bodyGeneration GUARDED_BY(finishMutex) = 0;
  uint64_t bodyEnd GUARDED_BY(finishMutex) = 0;
  download_platform::RequestPtr request;
};

// Fetches url into path and returns when the transfer has ended: true when the whole body of
// a 200 response was written. On failure no file is left at path (not even an older one).
// Posts the transfer's events to instance's main thread, so it must not run on that thread.
// failure, when given, says why it failed. file, when given, receives on success a descriptor
// of the very file the body was written to, open for reading: what is read through it is
// that body even if another file is put at path afterwards.
[[nodiscard]] bool http_download_file(const std::string& url, const std::string& path, Log& log,
                                      NPP instance,
                                      const DownloadOptions& options = DownloadOptions(),
                                      DownloadFailure* failure = nullptr,
                                      ScopedFd* file = nullptr);
