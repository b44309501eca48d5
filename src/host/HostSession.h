// What plumo-host does for one page: it reads the extension's requests from the browser,
// answers them, and owns the page's links to core processes. One host process serves one page
// (the extension opens one native port per page), so when the input ends the page is gone.
//
// Requests (JSON objects; "url" is the page's address, added to every request by the
// extension's background from the sender, never by the page; a request without it, or from a
// page outside the build's allowed origins, is refused). The background asks for the snapshot
// as it connects, so a page that is not allowed learns nothing, not even the versions:
//   {"op":"startup","link":n,"text1","text2","flag1","flag2","url"}
//   {"op":"send","link":n,"json"|"jsonBytes","className"|"classNameBytes","version"}
//   {"op":"disconnect","link":n}          (the link is forgotten)
//   {"op":"taken","link":n,"count":k}     (the page has taken k more of the link's messages;
//                                          the link reads no further while a delivery
//                                          window's worth is not taken)
//   {"op":"snapshot"}                       (the first request of every page)
//   {"op":"open","id":n,"path"}  {"op":"openDialog","id":n,"title"}
//   {"op":"saveDialog","id":n,"saveAll","title","fileName"}
// Messages to the extension:
//   {"op":"snapshot","pluginVersion","coreVersion","coreInstalled","writableDirectory","memory",
//    "coreStartable"}
//   {"op":"message","link":n,"json"|"jsonBytes","className"|"classNameBytes","version"}
//   {"op":"dropped","link":n}
//   {"op":"result","id":n,"value"} (or "error": the text Desktop.open would throw); a path that
//   is not UTF-8 comes as {"pathBytes": base64}
// Byte fields follow ByteText.h; long messages are chunked (NativeMessaging.h).
//
// Threads: everything runs on the loop's thread, except that each link's receive thread writes
// its core's messages to the browser itself (linkMessage), which is why the writer must take
// writes from several threads at once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HostLink.h"
#include "HostLoop.h"
#include "HostWorker.h"
#include "NativeMessaging.h"

class HostSession : public HostLink::Events {
 public:
  // Writes one message's native frames (each a length and a body, see
  // native_messaging::framesOf) to the browser, whole and in order; false when the output is
  // gone. Called on the loop's thread and on the links' receive threads, at the same time.
  using Writer = std::function<bool(std::string frames)>;

  HostSession(HostLoop& loop, Writer writer);
  ~HostSession() override;  // closes every link
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Bytes from the browser; false when the stream is bad and the host must end.
  bool onInput(const char* data, size_t length);
  bool sendSnapshot();
  void closeAll();


  // On the link's receive thread (or the loop's): the message text and envelope are written
  // straight into the frame, without a JSON tree.
  void linkMessage(int link, const JsonMessage& message) override;
  // The native frames of {"op":"message",...}: the text as write() would dump it, escaped once.
  static std::string messageFrames(int link, std::string_view json, std::string_view className,
                                   uint32_t version);
  void linkDropped(int link) override;

 private:
  bool handle(nlohmann::json& request);
  // False (logged) when the request names a page outside the build's allowed origins.
  bool originAllowed(const nlohmann::json& request);
  void startup(const nlohmann::json& request);
  void send(nlohmann::json& request);
  void disconnect(const nlohmann::json& request);
  // {"op":"taken","link":n,"count":k}: the page has called its callback for k more messages of
  // the link (see HostLink::taken).
  void taken(const nlohmann::json& request);
  // Documents being opened at once for one page (each an opener program, which may wait for
  // its application).
  static constexpr size_t kMaxOpeners = 4;

  // Desktop requests of one kind: those running on workers, and those waiting their turn.
  struct DesktopLane {
    struct Waiting {
      int64_t id;
      host_worker::Job job;
      nlohmann::json refusal;  // the answer when it cannot run
    };
    DesktopLane(const char* laneName, size_t limit) : name(laneName), atOnce(limit) {}
    const char* name;
    size_t atOnce;
    size_t running = 0;
    std::deque<Waiting> waiting;
  };

  // open, openDialog, saveDialog: run on a worker, answered with {"op":"result","id",...}.
  // One dialog at a time for the page, as the plug-in's panels are modal, and at most
  // kMaxOpeners documents opening; the others wait in order (a bounded number: past it a
  // request is answered at once with its refusal).
  void desktop(const std::string& op, const nlohmann::json& request);
  void queueDesktop(DesktopLane& lane, int64_t id, host_worker::Job job,
                    const nlohmann::json& refusal);
  void startDesktop(DesktopLane& lane, int64_t id, host_worker::Job job,
                    const nlohmann::json& refusal);
  void startNextDesktop(DesktopLane& lane);
  void answerDesktop(int64_t id, const nlohmann::json& answer);
  // {"op":"install","id","version"?,"url"}: the plug-in's install thread; answered with a fresh
  // snapshot, then {"op":"installed","id","ok"} ("refused": another install runs; on failure
  // also "reason", the code, and "text", the log line); before it, as the install goes on,
  // {"op":"progress","id","phase","done","total"}.
  void install(const nlohmann::json& request);
  HostLink* linkFor(const nlohmann::json& request, bool create);
  bool write(const nlohmann::json& message);
  bool writeFrames(std::string frames);

  HostLoop& loop_;
  Writer writer_;
  native_messaging::FrameReader reader_;
  native_messaging::ChunkJoiner joiner_;
  std::map<int, std::unique_ptr<HostLink>> links_;
  DesktopLane dialogs_;
  DesktopLane openers_;
  std::atomic<bool> outputGone_{false};
};
