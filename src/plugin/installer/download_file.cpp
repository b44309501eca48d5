#include "download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Log.h"
#include "formattstring.h"
#include "posix_io.h"


FileDownloader::FileDownloader(Log& log, NPP instance) : dllog(log), instance(instance) {}

FileDownloader::~FileDownloader() {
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
  for (;;) {
    {
      Synchronized guard(finishMutex);
      if (finished) return downloadResult;
    }
    (void)finishEvent.wait(-1);
  }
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

void FileDownloader::didReceiveResponse(long status) {
  if (status != 200) {
    TLOG(dllog)("Got (unexpected) %d response.", static_cast<int>(status));
    failTransfer();
    return;
  }
  (void)closeOutputFile();
  written = 0;
  outputFile.reset(::open(outputFilename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!outputFile.valid()) {
    int err = errno;
    TLOG(dllog)("Unable to open file: \"%s\", errno %d.", outputFilename.c_str(), err);
    failTransfer();
  }
}

void FileDownloader::didReceiveData(const char* data, size_t size) {
  if (!outputFile.valid()) return;  // no 200 response yet: nothing to write to
  if (options.maxBytes != 0 && size > options.maxBytes - written) {
    TLOG(dllog)("Download failed: the file is larger than %llu bytes.",
                static_cast<unsigned long long>(options.maxBytes));
    failTransfer();
    return;
  }
  written += size;
  if (!posix_io::writeAll(outputFile.get(), data, size)) {
    int err = errno;
    TLOG(dllog)("Error writing to output file, errno %d.", err);
    failTransfer();
    return;
  }
  if (options.onBody) options.onBody(data, size);
}

void FileDownloader::didFailWithError(const std::string& description, const std::string& reason) {
  std::string text;
  formattstringA(text, "%s - %s", description.c_str(), reason.c_str());
  TLOG(dllog)("Download failed: %s", text.c_str());
  failTransfer();
}

void FileDownloader::didFinishLoading() {
  TLOG(dllog)("Download complete.");
  stopRequest();
  // A failed close can be the first report of a lost write; the file is then not complete.
  if (!closeOutputFile()) {
    int err = errno;
    TLOG(dllog)("Error writing to output file, errno %d.", err);
    deleteOutputFile();
    finalizeDownloadWithResult(false);
    return;
  }
  finalizeDownloadWithResult(true);
}

void FileDownloader::failTransfer() {
  stopRequest();
  (void)closeOutputFile();
  deleteOutputFile();
  finalizeDownloadWithResult(false);
}

void FileDownloader::stopRequest() {
  if (request) download_platform::cancelRequest(*request);
}

bool FileDownloader::closeOutputFile() { return outputFile.close(); }

void FileDownloader::deleteOutputFile() { (void)::unlink(outputFilename.c_str()); }

bool http_download_file(const std::string& url, const std::string& path, Log& log, NPP instance,
                        const DownloadOptions& options) {
  TLOG(log)("Downloading file %s to %s.", url.c_str(), path.c_str());
  FileDownloader downloader(log, instance);
  downloader.setOptions(options);
  if (!downloader.downloadUrl(url, path)) {
    TLOG(log)("downloadUrl failed.");
    return false;
  }
  return downloader.waitForDownload();
}
