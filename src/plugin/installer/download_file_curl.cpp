// The URL loading behind FileDownloader, on libcurl.
//
// Each request runs curl_easy_perform on a loader thread of its own. Its events go into a
// queue; one task at a time, posted through MainThreadPoster, drains that queue on the
// browser's main thread and hands the events to the client there. The task shares the
// request's channel and delivers nothing once the channel is cancelled (the request cancels it
// before it frees the client); the facility drops the task with a destroyed instance.

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Event_posix.h"
#include "Log.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"
#include "Thread_posix.h"
#include "download_file.h"
#include "tarsel_version.h"

namespace download_platform {
namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";
// Bytes the loader may queue ahead of the main thread before it waits.
constexpr size_t kMaxQueuedBytes = 8u << 20;
constexpr long kReceiveBufferSize = 256 * 1024;

using Clock = std::chrono::steady_clock;

struct Event {
  enum class Kind { Response, Data, Failure, Finished };
  Event() = default;
  explicit Event(Kind k) : kind(k) {}
  Kind kind = Kind::Finished;
  long status = 0;
  int64_t length = -1;  // of a Response's body; -1 when the server did not say
  std::string bytes;
  std::string description;
  std::string reason;
};

// What the loader thread and the main thread share; held by the request, by the registry
// while the request runs, and by a posted drain.
struct Channel {
  Channel(NPP instance, UrlConnectionClient& client) : instance(instance), client(client) {}

  const NPP instance;
  UrlConnectionClient& client;  // main thread only, and only while not cancelled

  Mutex_posix mu;
  Event_posix spaceAvailable{/*manualReset=*/false, /*initiallySet=*/false};
  std::deque<Event> queue GUARDED_BY(mu);
  size_t queuedBytes GUARDED_BY(mu) = 0;
  bool drainPosted GUARDED_BY(mu) = false;
  bool cancelled GUARDED_BY(mu) = false;
  std::atomic<bool> stopTransfer{false};  // read by curl's callbacks on the loader thread
};
using ChannelPtr = boost::shared_ptr<Channel>;

// Running requests' channels, for instanceDestroyed. Never destroyed: the install thread may
// still end a request while the process ends.
class Registry {
 public:
  // The check and the insertion under one lock: an instanceDestroyed that sets the flag and
  // then scans either finds the channel or has set the flag before it is looked at.
  [[nodiscard]] bool addUnlessAbandoned(
      const ChannelPtr& channel,
      const std::shared_ptr<const MainThreadPoster::TaskOwner::Token>& abandoned) {
    Synchronized guard(mu_);
    if (abandoned && abandoned->cancelled()) return false;
    channels_.insert(channel);
    return true;
  }
  void remove(const ChannelPtr& channel) {
    Synchronized guard(mu_);
    channels_.erase(channel);
  }
  std::vector<ChannelPtr> ofInstance(NPP instance) {
    Synchronized guard(mu_);
    std::vector<ChannelPtr> found;
    for (const ChannelPtr& channel : channels_) {
      if (channel->instance == instance) found.push_back(channel);
    }
    return found;
  }

 private:
  Mutex_posix mu_;
  std::set<ChannelPtr> channels_ GUARDED_BY(mu_);
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Marks the channel cancelled and wakes a loader waiting for queue space. True if it was
// running until now.
bool cancelChannel(Channel& channel) {
  bool wasRunning;
  {
    Synchronized guard(channel.mu);
    wasRunning = !channel.cancelled;
    channel.cancelled = true;
    channel.stopTransfer.store(true);
    channel.queue.clear();
    channel.queuedBytes = 0;
  }
  channel.spaceAvailable.set();
  return wasRunning;
}

void deliver(Channel& channel, const Event& event) {
  switch (event.kind) {
    case Event::Kind::Response:
      channel.client.didReceiveResponse(event.status, event.length);
      break;
    case Event::Kind::Data:
      channel.client.didReceiveData(event.bytes.data(), event.bytes.size());
      break;
    case Event::Kind::Failure:
      channel.client.didFailWithError(event.description, event.reason);
      break;
    case Event::Kind::Finished:
      channel.client.didFinishLoading();
      break;
  }
}

// Main thread. Delivers the queued events one by one; a handler may cancel, which ends it.
// The posting facility drops this task when the instance goes.
void drainOnMainThread(const ChannelPtr& channel) {
  for (;;) {
    Event event;
    {
      Synchronized guard(channel->mu);
      if (channel->cancelled || channel->queue.empty()) {
        channel->drainPosted = false;
        return;
      }
      event = std::move(channel->queue.front());
      channel->queue.pop_front();
      channel->queuedBytes -= event.bytes.size();
    }
    channel->spaceAvailable.set();
    deliver(*channel, event);
  }
}

// Loader thread: waits while the main thread has kMaxQueuedBytes to take. False once the
// request was cancelled, or when the drain cannot be posted.
bool post(const ChannelPtr& channel, Event event) {
  for (;;) {
    {
      Synchronized guard(channel->mu);
      if (channel->cancelled) return false;
      if (channel->queuedBytes < kMaxQueuedBytes) {
        channel->queuedBytes += event.bytes.size();
        channel->queue.push_back(std::move(event));
        if (channel->drainPosted) return true;
        channel->drainPosted = true;
        break;
      }
    }
    (void)channel->spaceAvailable.wait(-1);  // set by each take and by a cancel
  }
  if (!MainThreadPoster::post(channel->instance, [channel] { drainOnMainThread(channel); })) {
    DLOG("Unable to post the download's events to the main thread.");
    Synchronized guard(channel->mu);
    channel->drainPosted = false;
    return false;
  }
  return true;
}

// The transfer's own state; the loader thread alone touches it while curl runs.
struct Transfer {
  ChannelPtr channel;
  std::chrono::milliseconds idleTimeout{0};
  bool sawHttps = false;         // some response of the chain came over https
  bool insecureRedirect = false;  // then a hop went back to plain http
  Clock::time_point lastActivity;
  curl_off_t lastReceived = 0;
  bool timedOut = false;
  bool responsePosted = false;
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
};

// The response reaches the client once, just before the body or at the end: by then any
// redirect has been followed and the status is that of the final response.
bool postResponseOnce(CURL* curl, Transfer& t) {
  if (t.responsePosted) return true;
  t.responsePosted = true;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  Event e(Event::Kind::Response);
  e.status = status;
  e.length = length < 0 ? -1 : static_cast<int64_t>(length);
  return post(t.channel, std::move(e));
}

bool startsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A response's first header line: the URL it answers tells its scheme. A chain that reached
// https never goes back to http; the hop is refused before any of its body is taken.
bool checkHop(Transfer& t) {
  char* effective = nullptr;
  if (curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK) return true;
  if (startsWithNoCase(effective, "https:")) {
    t.sawHttps = true;
  } else if (t.sawHttps) {
    t.insecureRedirect = true;
    return false;
  }
  return true;
}

size_t onHeader(char* line, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  if (t->channel->stopTransfer.load()) return 0;
  t->lastActivity = Clock::now();
  const size_t bytes = size * count;
  if (bytes >= 5 && std::memcmp(line, "HTTP/", 5) == 0 && !checkHop(*t)) return 0;
  return bytes;
}

int onProgress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  if (t->channel->stopTransfer.load()) return 1;
  Clock::time_point now = Clock::now();
  if (received != t->lastReceived) {
    t->lastReceived = received;
    t->lastActivity = now;
  }
  if (now - t->lastActivity > t->idleTimeout) {
    t->timedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

// One request: the curl handle, its loader thread and the channel to the main thread.
// Owned by its FileDownloader on the calling thread, which creates, starts and destroys it
// (destruction cancels and joins the loader); run() is the loader thread's; cancel() is called
// on the main thread.
class Request {
 public:
  Request(CURL* curl, curl_slist* headers, ChannelPtr channel,
          const DownloadOptions& options)
      : curl_(curl), headers_(headers), options_(options) {
    transfer_.channel = std::move(channel);
    transfer_.idleTimeout = options.idleTimeout;
    transfer_.curl = curl;
  }

  ~Request() {
    cancelChannel(*transfer_.channel);
    if (loader_ && !loader_->join()) {
      TLOG_ABORT(dlog)("Unable to join the download thread.");
    }
    registry().remove(transfer_.channel);
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  [[nodiscard]] bool configure(const std::string& url);
  [[nodiscard]] bool start(const DownloadOptions& options);
  void cancel() { cancelChannel(*transfer_.channel); }
  void run();

 private:
  class Loader : public Thread_posix {
   public:
    explicit Loader(Request& request) : Thread_posix("Download", false), request_(request) {}
    void run() override { request_.run(); }

   private:
    Request& request_;
  };

  static size_t onData(char* data, size_t size, size_t count, void* self);
  void finish(CURLcode code);

  CURL* curl_;
  curl_slist* headers_;
  const DownloadOptions options_;
  Transfer transfer_;
  std::unique_ptr<Loader> loader_;
};

size_t Request::onData(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<Request*>(self);
  Transfer& t = request->transfer_;
  const size_t bytes = size * count;
  if (!postResponseOnce(request->curl_, t)) return 0;
  Event e(Event::Kind::Data);
  e.bytes.assign(data, bytes);
  if (!post(t.channel, std::move(e))) return 0;
  t.lastActivity = Clock::now();
  return bytes;
}

bool Request::configure(const std::string& url) {
  // A request that starts on https may be redirected on https only.
  transfer_.sawHttps = startsWithNoCase(url.c_str(), "https:");
  const char* redirectProtocols = transfer_.sawHttps ? "https" : kProtocols;
  bool ok = curl_easy_setopt(curl_, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols) == CURLE_OK;
  if (options_.lowSpeedBytes > 0 && options_.lowSpeedTime.count() > 0) {
    ok = ok && curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(options_.lowSpeedTime.count())) == CURLE_OK;
  }
  if (options_.maxBytes != 0) {
    ok = ok && curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(options_.maxBytes)) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Plumo/" TARSEL_PLUGIN_VERSION) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(transfer_.idleTimeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, transfer_.errorBuffer) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &onHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &transfer_) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Request::onData) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &onProgress) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &transfer_) == CURLE_OK;
  return ok;
}

// Registered only now, when the owner holds the request: from here on instanceDestroyed can
// find it and deliver a failure to the client. A flag set before that refuses the start.
bool Request::start(const DownloadOptions& options) {
  if (!registry().addUnlessAbandoned(transfer_.channel, options.abandoned)) return false;
  loader_ = std::make_unique<Loader>(*this);
  if (!loader_->start()) {
    loader_.reset();  // no thread was made: nothing to join
    return false;
  }
  return true;
}

void Request::run() {
  transfer_.lastActivity = Clock::now();
  finish(curl_easy_perform(curl_));
}

void Request::finish(CURLcode code) {
  Transfer& t = transfer_;
  if (t.channel->stopTransfer.load()) return;
  if (code == CURLE_OK) {
    if (postResponseOnce(curl_, t)) (void)post(t.channel, Event(Event::Kind::Finished));
    return;
  }
  Event e(Event::Kind::Failure);
  if (t.insecureRedirect) {
    e.description = "Redirect refused";
    e.reason = "a redirect from https to http is not followed";
  } else if (t.timedOut) {
    e.description = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    e.reason = "No data arrived for " + std::to_string(t.idleTimeout.count()) + " ms";
  } else {
    e.description = curl_easy_strerror(code);
    e.reason = t.errorBuffer[0] != '\0' ? t.errorBuffer : e.description;
  }
  (void)post(t.channel, std::move(e));
}

void RequestDeleter::operator()(Request* request) const { delete request; }

RequestPtr createRequest(const std::string& url, const DownloadOptions& options, NPP instance,
                         UrlConnectionClient& client) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_slist* more = headers ? curl_slist_append(headers, "Pragma: no-cache") : nullptr;
  if (more == nullptr) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return nullptr;
  }
  RequestPtr request(new Request(curl, more, ChannelPtr(new Channel(instance, client)), options));
  if (!request->configure(url)) return nullptr;
  return request;
}

bool startRequest(Request& request, const DownloadOptions& options) {
  return request.start(options);
}

void cancelRequest(Request& request) { request.cancel(); }

bool isSizeLimitFailure(const std::string& description) {
  return description == curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
}

void instanceDestroyed(NPP instance) {
  for (const ChannelPtr& channel : registry().ofInstance(instance)) {
    if (!cancelChannel(*channel)) continue;
    channel->client.didFailWithError("The plug-in instance was destroyed",
                                     "the download was cancelled");
  }
}

}  // namespace download_platform
