#include "HostSession.h"

#include <new>
#include <utility>

#include "BuiltOrigins.h"
#include "ByteText.h"
#include "CoreLaunch.h"
#include "CoreLocation.h"
#include "Desktop.h"
#include "HostWorker.h"
#include "InstallThread.h"
#include "Log.h"
#include "PageBase.h"
#include "check_version.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

// A page cannot make the host start more links than this at once (the links' own budget,
// shared by the session, holds the same figure).
constexpr size_t kMaxLinks = TARSEL_PAGE_MAX_LINKS;
// Desktop requests past those running wait in order, at most this many of each kind.
constexpr size_t kMaxDesktopWaiting = 32;

// Leaves out untouched on failure. A number written as 1.0 is parsed as floating point and
// refused. Callers check the range themselves before narrowing.
bool readInt(const nlohmann::json& object, const char* key, int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readBool(const nlohmann::json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readUrl(const nlohmann::json& object, std::string& out) {
  const auto it = object.find("url");
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

nlohmann::json nullOr(bool have, const std::string& value) {
  return have ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

HostSession::HostSession(HostLoop& loop, Writer writer)
    : loop_(loop), writer_(std::move(writer)), dialogs_("dialog", 1), openers_("open", kMaxOpeners) {}

HostSession::~HostSession() { closeAll(); }

// The order matters: closing stops each link's threads, so nothing new is posted, then the links
// are destroyed, and last the calls still pending under this instance are freed. The key must be
// the one linkFor gives to each HostLink.
void HostSession::closeAll() {
  for (auto& entry : links_) {
    (void)entry.second->close();
  }
  links_.clear();
  MainThreadPoster::instanceGone(this);  // frees what the links posted and nobody ran
}

bool HostSession::onInput(const char* data, size_t length) {
  reader_.feed(data, length);
  std::string body;
  while (reader_.next(body)) {
    nlohmann::json parsed;
    const native_messaging::ParseResult read = native_messaging::parseMessage(body, parsed);
    body.clear();
    if (read == native_messaging::ParseResult::broken) {
      DLOG("Malformed message from the browser; ending.");
      return false;
    }
    if (read == native_messaging::ParseResult::refused) {
      // A page may post any value (an array, a string, a deep object): a bad request, not a
      // broken stream.
      DLOG("Malformed request from the browser; ignored.");
      continue;
    }
    nlohmann::json request;
    const auto result = joiner_.add(std::move(parsed), request);
    if (result == native_messaging::ChunkJoiner::Result::bad) {
      DLOG("Malformed message from the browser; ending.");
      return false;
    }
    if (result == native_messaging::ChunkJoiner::Result::refused) {
      DLOG("Malformed request from the browser; ignored.");
      continue;
    }
    if (result == native_messaging::ChunkJoiner::Result::message && !handle(request)) {
      return false;
    }
  }
  if (reader_.failed()) {
    DLOG("Message from the browser above the size limit; ending.");
    return false;
  }
  return !outputGone_;
}

bool HostSession::handle(nlohmann::json& request) {
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) {
    DLOG("Message from the browser without an operation; ignored.");
    return true;
  }
  const std::string& name = op->get_ref<const std::string&>();
  if (!originAllowed(request)) return true;
  if (name == "startup") {
    startup(request);
  } else if (name == "send") {
    send(request);
  } else if (name == "disconnect") {
    disconnect(request);
  } else if (name == "taken") {
    taken(request);
  } else if (name == "open" || name == "openDialog" || name == "saveDialog") {
    desktop(name, request);
  } else if (name == "install") {
    install(request);
  } else if (name == "snapshot") {
    (void)sendSnapshot();
  } else {
    DLOG("Unknown operation from the browser: %s", name.c_str());
  }
  return !outputGone_;
}

bool HostSession::originAllowed(const nlohmann::json& request) {
  // The extension serves only allowed pages; the host holds to the same list whatever sends.
  // Every request carries the page's address (the background adds it).
  std::string url;
  if (!readUrl(request, url)) {
    DLOG("Refused a request without the page's address.");
    return false;
  }
  weborigin::Origin origin;
  if (weborigin::builtOrigins().allowsUrl(url, origin)) return true;
  DLOG("Refused a request of a page not allowed to use the plug-in: %s",
       weborigin::describe(url).c_str());
  return false;
}

bool HostSession::sendSnapshot() {
  std::string directory;
  const bool haveDirectory = tarsel_paths::getPluginDirectory(directory);
  uint64_t bytes = 0;
  if (!osutil::residentMemorySize(bytes)) bytes = 0;
  const bool startable = CoreLaunch::prepare(CoreLaunch::Page()) != nullptr;
  Version core;
  const bool coreInstalled = getCoreVersion(core);
  nlohmann::json snapshot = {{"op", "snapshot"},
                             {"pluginVersion", getPluginVersionString()},
                             {"coreVersion", coreInstalled ? core.toString() : std::string()},
                             {"coreInstalled", coreInstalled},
                             {"writableDirectory", nullOr(haveDirectory, directory)},
                             {"memory", static_cast<int32_t>(bytes / 1024)},
                             {"coreStartable", startable}};
  return write(snapshot);
}

// Finds the link for the request's number, or makes one when create is set. The map keeps
// ownership; the returned pointer is good until the entry is erased. Null means a bad number, an
// unknown link without create, or a full map.
HostLink* HostSession::linkFor(const nlohmann::json& request, bool create) {
  int64_t id = 0;
  // The range is checked on the 64-bit value, before the casts to int below could change it.
  if (!readInt(request, "link", id) || id < 0 || id > INT32_MAX) {
    DLOG("Request without a valid link number; ignored.");
    return nullptr;
  }
  const auto it = links_.find(static_cast<int>(id));
  if (it != links_.end()) return it->second.get();
  if (!create) return nullptr;
  // Reached for new numbers only, so links that exist keep working when the limit is met.
  if (links_.size() >= kMaxLinks) {
    DLOG("Too many links for one page; start refused.");
    return nullptr;
  }
  // The session is passed twice: as the receiver of the link's events and as the key that closeAll
  // later gives to instanceGone.
  auto link = std::make_unique<HostLink>(*this, static_cast<int>(id), this);
  HostLink* raw = link.get();
  links_.emplace(static_cast<int>(id), std::move(link));
  return raw;
}

void HostSession::startup(const nlohmann::json& request) {
  std::string text1;
  std::string text2;
  bool flag1 = false;
  bool flag2 = false;
  std::string url;
  if (!byte_text::get(request, "text1", text1) || !byte_text::get(request, "text2", text2) ||
      !readBool(request, "flag1", flag1) || !readBool(request, "flag2", flag2) ||
      !readUrl(request, url)) {
    DLOG("Malformed startup request; ignored.");
    return;
  }
  HostLink* link = linkFor(request, true);
  if (link == nullptr) {
    // Past the page's links: the page was told the link is starting, so it hears of its end.
    int64_t id = 0;
    if (readInt(request, "link", id) && id >= 0 && id <= INT32_MAX) {
      linkDropped(static_cast<int>(id));
    }
    return;
  }
  std::unique_ptr<HostLink::ProcessInfo> info =
      CoreLaunch::prepare({text1, text2, flag1, flag2, pageBaseUrl(url)});
  if (!info) {
    // The page was told the core could start (its snapshot); it has gone since. As with a
    // core that cannot be started, no callback follows.
    (void)link->close();
    return;
  }
  if (!link->startup(std::move(info))) {
    // The page was told the link is starting: it hears of the failure as of any other end.
    DLOG("Unable to create and/or connect to Tarsel Core process.");
    const int id = link->id();
    links_.erase(id);
    linkDropped(id);
  }
}

void HostSession::send(nlohmann::json& request) {
  auto message = std::make_unique<JsonMessage>();
  std::string json;
  int64_t version = 0;
  if (!byte_text::take(request, "json", json) ||
      !byte_text::get(request, "className", message->className) ||
      !readInt(request, "version", version) || version < 0 || version > INT32_MAX) {
    DLOG("Malformed send request; ignored.");
    return;
  }
  message->json = std::move(json);
  message->version = static_cast<uint32_t>(version);
  // Only a started link takes messages: a number never started (or forgotten) makes no link.
  HostLink* link = linkFor(request, false);
  if (link == nullptr) {
    DLOG("Send on a link that is not started; refused.");
    return;
  }
  if (!link->queueMessage(message.release())) {
    dlog.log("CCore::sendMessage: out of memory.");
  }
}

// An unknown number is no error and gets no answer. After the erase the link pointer is dangling,
// so closing comes first.
void HostSession::disconnect(const nlohmann::json& request) {
  HostLink* link = linkFor(request, false);
  if (link == nullptr) return;
  (void)link->close();
  links_.erase(link->id());
}

void HostSession::taken(const nlohmann::json& request) {
  int64_t count = 0;
  if (!readInt(request, "count", count) || count < 0) {
    DLOG("Malformed taken request; ignored.");
    return;
  }
  HostLink* link = linkFor(request, false);
  if (link != nullptr) link->taken(static_cast<uint64_t>(count));
}

void HostSession::install(const nlohmann::json& request) {
  int64_t id = 0;
  std::string url;
  Version version;
  const auto versionField = request.find("version");
  if (!readInt(request, "id", id) || !readUrl(request, url) ||
      (versionField != request.end() &&
       (!versionField->is_string() || !version.parse(versionField->get<std::string>())))) {
    DLOG("Malformed install request; ignored.");
    return;
  }
  // As Plugin.installCore: one install at a time in this process and in any other (the
  // plug-in directory's install lock), from the directory of the page's address. The
  // reservation logs why it refuses.
  if (!InstallThread::reserve()) {
    (void)write(nlohmann::json{{"op", "installed"}, {"id", id}, {"ok", false}, {"refused", true}});
    return;
  }
  HostSession* self = this;
  // Posted for this session: when it ends (closeAll), a completion not yet run is dropped.
  InstallThread* thread = new InstallThread(
      pageBaseUrl(url), version, this, [self, id](const InstallThread::Outcome& outcome) {
        // The page's synchronous answers must see the new core before its callback runs.
        (void)self->sendSnapshot();
        nlohmann::json answer{{"op", "installed"}, {"id", id}, {"ok", outcome.installed}};
        if (!outcome.installed) {
          answer["reason"] = outcome.reason;
          byte_text::put(answer, "text", outcome.text);
        }
        (void)self->write(answer);
      },
      [self, id](const InstallProgress& progress) {
        (void)self->write(nlohmann::json{{"op", "progress"}, {"id", id},
                                         {"phase", progress.phase}, {"done", progress.done},
                                         {"total", progress.total}});
      });
  if (!InstallThread::launch(thread)) {
    DLOG("Failed to start install thread.");
    (void)write(nlohmann::json{{"op", "installed"}, {"id", id}, {"ok", false}});
  }
}

void HostSession::desktop(const std::string& op, const nlohmann::json& request) {
  int64_t id = 0;
  std::string title;
  std::string fileName;
  std::string path;
  bool saveAll = false;
  const bool ok = readInt(request, "id", id) &&
                  (op != "open" || byte_text::get(request, "path", path)) &&
                  (op == "open" || byte_text::get(request, "title", title)) &&
                  (op != "saveDialog" ||
                   (readBool(request, "saveAll", saveAll) && byte_text::get(request, "fileName", fileName)));
  if (!ok) {
    DLOG("Malformed %s request; ignored.", op.c_str());
    return;
  }
  host_worker::Job job;
  if (op == "open") {
    job = [path] {
      const std::string failure = desktop_logic::openChecked(path);
      return failure.empty() ? nlohmann::json{{"value", true}} : nlohmann::json{{"error", failure}};
    };
  } else if (op == "openDialog") {
    job = [title] {
      std::vector<std::string> paths;
      if (!desktop_platform::runOpenPanel(title, paths)) return nlohmann::json{{"value", nullptr}};
      nlohmann::json list = nlohmann::json::array();
      for (const std::string& p : paths) {
        nlohmann::json item = nlohmann::json::object();
        byte_text::put(item, "path", p);
        list.push_back(item.contains("path") ? item["path"] : item);
      }
      return nlohmann::json{{"value", list}};
    };
  } else {
    job = [saveAll, title, fileName] {
      std::string chosen;
      const bool picked = saveAll ? desktop_platform::runSaveAllPanel(title, chosen)
                                  : desktop_platform::runSavePanel(title, fileName, chosen);
      if (!picked) return nlohmann::json{{"value", nullptr}};
      nlohmann::json item = nlohmann::json::object();
      byte_text::put(item, "path", chosen);
      return nlohmann::json{{"value", item.contains("path") ? item["path"] : item}};
    };
  }
  if (op == "open") {
    queueDesktop(openers_, id, std::move(job),
                 nlohmann::json{{"error", "Failed to launch document: " + path}});
  } else {
    queueDesktop(dialogs_, id, std::move(job), nlohmann::json{{"value", nullptr}});
  }
}

void HostSession::queueDesktop(DesktopLane& lane, int64_t id, host_worker::Job job,
                               const nlohmann::json& refusal) {
  if (lane.running < lane.atOnce) {
    startDesktop(lane, id, std::move(job), refusal);
    return;
  }
  if (lane.waiting.size() >= kMaxDesktopWaiting) {
    DLOG("Too many %s requests waiting for this page; request %lld refused.", lane.name,
         static_cast<long long>(id));
    answerDesktop(id, refusal);
    return;
  }
  lane.waiting.push_back(DesktopLane::Waiting{id, std::move(job), refusal});
}

void HostSession::startDesktop(DesktopLane& lane, int64_t id, host_worker::Job job,
                               const nlohmann::json& refusal) {
  HostSession* self = this;
  DesktopLane* which = &lane;
  ++lane.running;
  const bool started = host_worker::start(this, "Dialog", std::move(job),
                                          [self, which, id](const nlohmann::json& answer) {
    self->answerDesktop(id, answer);
    --which->running;
    self->startNextDesktop(*which);
  });
  if (!started) {
    --lane.running;
    answerDesktop(id, refusal);
  }
}

void HostSession::startNextDesktop(DesktopLane& lane) {
  while (lane.running < lane.atOnce && !lane.waiting.empty()) {
    DesktopLane::Waiting next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    startDesktop(lane, next.id, std::move(next.job), next.refusal);
  }
}

void HostSession::answerDesktop(int64_t id, const nlohmann::json& answer) {
  nlohmann::json out = answer;
  out["op"] = "result";
  out["id"] = id;
  (void)write(out);
}

void HostSession::linkMessage(int link, const JsonMessage& message) {
  (void)writeFrames(messageFrames(link, std::string_view(message.json.data(), message.json.size()),
                                  message.className, message.version));
}

std::string HostSession::messageFrames(int link, std::string_view json,
                                       std::string_view className, uint32_t version) {
  // Keys in the order of write()'s dump.
  std::string framed(sizeof(uint32_t), '\0');
  framed.reserve(framed.size() + json.size() + className.size() + 96);
  framed += '{';
  byte_text::appendField(framed, "className", className);
  framed += ',';
  byte_text::appendField(framed, "json", json);
  framed += ",\"link\":";
  framed += std::to_string(link);
  framed += ",\"op\":\"message\",\"version\":";
  framed += std::to_string(static_cast<int32_t>(version));
  framed += '}';
  return native_messaging::framesOf(std::move(framed));
}

// The entry stays in links_ until a disconnect or closeAll. Erasing it here would destroy the
// HostLink while its own linkDropped is still running.
void HostSession::linkDropped(int link) {
  (void)write(nlohmann::json{{"op", "dropped"}, {"link", link}});
}

bool HostSession::write(const nlohmann::json& message) {
  if (outputGone_.load()) return false;
  // Byte fields are valid UTF-8 or base64 by now, so nothing is replaced here.
  return writeFrames(native_messaging::framesOf(
      std::string(sizeof(uint32_t), '\0') +
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

bool HostSession::writeFrames(std::string frames) {
  if (outputGone_.load()) return false;
  if (writer_(std::move(frames))) return true;
  if (!outputGone_.exchange(true)) {
    DLOG("Writing to the browser failed; ending.");
    loop_.stop();
  }
  return false;
}
