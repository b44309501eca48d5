/*
 * Shows a file dialog through the desktop portal on the user's D-Bus session bus and turns its
 * answer into local paths. run opens a connection for the one dialog, checks that the portal can
 * be reached, subscribes to the signals that end the wait, sends the request and then blocks in
 * waitForAnswer. The signal handlers run inside that wait, on the calling thread, and report
 * through the Pending that run owns. Until the portal has accepted the request a failure gives
 * Outcome::unavailable, so the caller may show another dialog; after that a failure counts as
 * cancelled.
 */
#include "FileChooserPortal_linux.h"

#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Log.h"

namespace desktop_portal {

namespace {

const char kPortalName[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kChooserInterface[] = "org.freedesktop.portal.FileChooser";
const char kRequestInterface[] = "org.freedesktop.portal.Request";
const char kBusName[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";

// The portal's answers (org.freedesktop.portal.Request.Response).
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Owns the strings sd-bus puts into an error. It can't be copied, because two owners would free
// the same strings.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // The bus's message when there is one, else the errno text of r.
  std::string text(int r) const {
    if (sd_bus_error_is_set(&error_)) return std::string(error_.name) + ": " + error_.message;
    return strerror(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// What the signal handlers learn while the dialog is open.
struct Pending {
  // Empty until sendRequest has its reply; onResponse compares each sender with it.
  std::string portal;  // the portal's unique name: only it may answer
  std::string handle;  // the request's object path
  bool answered = false;
  bool portalGone = false;
  // Neither success nor cancelled: outcomeOf logs such a value and treats the dialog as cancelled.
  uint32_t response = 2;
  std::vector<std::string> uris;
};

// Choosing a directory also goes through OpenFile; the "directory" option from appendOptions makes
// the difference.
const char* methodFor(Kind kind) { return kind == Kind::saveFile ? "SaveFile" : "OpenFile"; }

std::string titleFor(const Dialog& dialog) {
  if (!dialog.title.empty()) return dialog.title;
  switch (dialog.kind) {
    case Kind::openFiles:
      return "Open";
    case Kind::saveFile:
      return "Save";
    case Kind::chooseDirectory:
      return "Save All";
  }
  // Reached only by a Kind value outside the three cases.
  return std::string();
}

// The request's path is fixed by our unique name and the token, so the match for its answer
// can be in place before the request is sent.
std::string requestPath(const char* uniqueName, const std::string& token) {
  // An object path element may hold only letters, digits and underscores, so the colon is dropped
  // and dots are replaced: ":1.42" with token "tarsel900_1" ends in "request/1_42/tarsel900_1".
  std::string sender = uniqueName[0] == ':' ? uniqueName + 1 : uniqueName;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
}

// Process id and counter keep the tokens of one process distinct, also across threads. The text
// becomes an object path element, so it must stay within letters, digits and underscores.
std::string newToken() {
  static std::atomic<unsigned> counter{0};
  return "tarsel" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Reads a variant that must hold an array of strings; another type makes it fail, and onResponse
// then drops the whole answer. The list and its strings belong to the caller of
// sd_bus_message_read_strv, so each is freed once copied.
bool readUris(sd_bus_message* message, std::vector<std::string>& uris) {
  char** list = nullptr;
  if (sd_bus_message_enter_container(message, 'v', "as") <= 0) return false;
  if (sd_bus_message_read_strv(message, &list) < 0) return false;
  for (char** item = list; item != nullptr && *item != nullptr; ++item) {
    uris.push_back(*item);
    free(*item);
  }
  free(list);
  return sd_bus_message_exit_container(message) >= 0;
}

// Response (u response, a{sv} results): results["uris"] holds what the user chose.
int onResponse(sd_bus_message* message, void* data, sd_bus_error*) {
  Pending& pending = *static_cast<Pending*>(data);
  const char* sender = sd_bus_message_get_sender(message);
  // The match in run names no sender, so it is checked here. pending.portal is already filled in
  // by then: sd_bus_call queues signals that arrive while it waits for its reply, and they are
  // dispatched later by sd_bus_process.
  if (sender == nullptr || pending.portal != sender) return 0;  // not the portal's answer
  uint32_t response = 2;
  bool ok = sd_bus_message_read(message, "u", &response) >= 0 &&
            sd_bus_message_enter_container(message, 'a', "{sv}") > 0;
  while (ok) {
    const int r = sd_bus_message_enter_container(message, 'e', "sv");
    // Zero is the normal end of the array; a negative value means the message could not be parsed.
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    const char* key = nullptr;
    ok = sd_bus_message_read(message, "s", &key) >= 0;
    if (ok && strcmp(key, "uris") == 0) {
      ok = readUris(message, pending.uris);
    } else if (ok) {
      // Other results must be skipped, since an entry can be left only after its value has been
      // consumed.
      ok = sd_bus_message_skip(message, "v") >= 0;
    }
    ok = ok && sd_bus_message_exit_container(message) >= 0;
  }
  if (!ok) {
    DLOG("The file chooser portal's answer for %s could not be read.", pending.handle.c_str());
    // URIs read before a later entry failed are dropped too, so half an answer never passes for
    // the user's choice.
    pending.uris.clear();
    response = 2;
  }
  pending.response = response;
  pending.answered = true;
  return 0;
}

// A portal that leaves the bus never answers: without this the dialog's caller would wait for
// ever.
int onNameOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
  Pending& pending = *static_cast<Pending*>(data);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return 0;
  // An empty new owner means the name has left the bus. The unique name is checked as well because
  // another process may take over the well-known name: that name then still has an owner, but the
  // process that held this request is gone.
  if (after[0] == '\0' && (strcmp(name, kPortalName) == 0 || pending.portal == name)) {
    pending.portalGone = true;
  }
  return 0;
}

// Running, or startable by the bus on the first call.
bool portalOnBus(sd_bus* bus) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "NameHasOwner", error.get(), &raw,
                             "s", kPortalName);
  Message reply(raw);
  int owned = 0;
  if (r < 0 || sd_bus_message_read(reply.get(), "b", &owned) < 0) {
    DLOG("Asking the session bus for %s failed: %s", kPortalName, error.text(r).c_str());
    return false;
  }
  if (owned) return true;
  raw = nullptr;
  r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "ListActivatableNames", error.get(),
                         &raw, "");
  reply.reset(raw);
  char** names = nullptr;
  if (r < 0 || sd_bus_message_read_strv(reply.get(), &names) < 0) {
    DLOG("Asking the session bus which services it can start failed: %s", error.text(r).c_str());
    return false;
  }
  // The loop runs on after a match because every string in the list has to be freed.
  bool found = false;
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    found = found || strcmp(*name, kPortalName) == 0;
    free(*name);
  }
  free(names);
  return found;
}

bool appendOptions(sd_bus_message* call, const Dialog& dialog, const std::string& token) {
  // After the first failure r stays negative and the later appends are passed over, so a single
  // check at the end covers them all.
  int r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0) r = sd_bus_message_append(call, "{sv}", "modal", "b", 1);
  switch (dialog.kind) {
    case Kind::openFiles:
      if (r >= 0) r = sd_bus_message_append(call, "{sv}", "multiple", "b", 1);
      break;
    case Kind::saveFile:
      if (r >= 0 && !dialog.fileName.empty()) {
        r = sd_bus_message_append(call, "{sv}", "current_name", "s", dialog.fileName.c_str());
      }
      break;
    case Kind::chooseDirectory:
      if (r >= 0) r = sd_bus_message_append(call, "{sv}", "directory", "b", 1);
      if (r >= 0) r = sd_bus_message_append(call, "{sv}", "accept_label", "s", "Save All");
      break;
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  return r >= 0;
}

// Sends the request; on success pending.portal and pending.handle name who answers, and where.
bool sendRequest(sd_bus* bus, const Dialog& dialog, const std::string& token, Pending& pending) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kPortalName, kPortalPath, kChooserInterface,
                                         methodFor(dialog.kind));
  Message call(raw);
  // The empty first argument is the parent window: the dialog is not tied to one.
  if (r >= 0) r = sd_bus_message_append(call.get(), "ss", "", titleFor(dialog).c_str());
  if (r < 0 || !appendOptions(call.get(), dialog, token)) {
    DLOG("Building the file chooser portal's request failed: %s", strerror(r < 0 ? -r : EINVAL));
    return false;
  }
  BusError error;
  raw = nullptr;
  // A timeout of 0 selects sd-bus's default. The reply only acknowledges the request and does not
  // wait for the user; the choice comes later as the Response signal.
  r = sd_bus_call(bus, call.get(), 0, error.get(), &raw);
  Message reply(raw);
  const char* handle = nullptr;
  if (r < 0 || sd_bus_message_read(reply.get(), "o", &handle) < 0) {
    DLOG("The file chooser portal refused %s: %s", methodFor(dialog.kind), error.text(r).c_str());
    return false;
  }
  const char* sender = sd_bus_message_get_sender(reply.get());
  pending.portal = sender != nullptr ? sender : "";
  // handle points into the reply, so it is copied before the reply is released.
  pending.handle = handle;
  return true;
}

bool waitForAnswer(sd_bus* bus, Pending& pending) {
  while (!pending.answered && !pending.portalGone) {
    int r = sd_bus_process(bus, nullptr);
    // A positive result means something was processed, perhaps the answer, so the flags are looked
    // at again before sleeping. Only at 0, with nothing left to process, does it wait, without a
    // time limit, as the user may take any time.
    if (r > 0) continue;
    if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) {
      DLOG("Waiting for the file chooser portal's answer failed: %s", strerror(-r));
      return false;
    }
  }
  return pending.answered;
}

// Keeps the portal's order and leaves out URIs that are not local files. With none left it reports
// cancelled, so Outcome::chosen guarantees at least one path, which callers rely on when they take
// paths[0]. paths is changed only in that case.
Outcome outcomeOf(const Pending& pending, std::vector<std::string>& paths) {
  if (pending.response == kResponseCancelled) return Outcome::cancelled;
  if (pending.response != kResponseSuccess) {
    DLOG("The file chooser portal ended the dialog with response %u.", pending.response);
    return Outcome::cancelled;
  }
  std::vector<std::string> chosen;
  for (const std::string& uri : pending.uris) {
    std::string path;
    if (pathFromFileUri(uri, path)) {
      chosen.push_back(path);
    } else {
      DLOG("The file chooser portal chose %s, which is not a local file.", uri.c_str());
    }
  }
  if (chosen.empty()) return Outcome::cancelled;
  paths.swap(chosen);
  return Outcome::chosen;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool pathFromFileUri(const std::string& uri, std::string& path) {
  const std::string scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string::size_type slash = uri.find('/', scheme.size());
  if (slash == std::string::npos) return false;
  const std::string host = uri.substr(scheme.size(), slash - scheme.size());
  if (!host.empty() && host != "localhost") return false;
  std::string out;
  for (std::string::size_type i = slash; i < uri.size(); ++i) {
    const char c = uri[i];
    // Unescaped, these start a query or fragment, which a file path has not; in a file name they
    // arrive as %3F and %23.
    if (c == '?' || c == '#') return false;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int high = i + 2 < uri.size() ? hexValue(uri[i + 1]) : -1;
    const int low = i + 2 < uri.size() ? hexValue(uri[i + 2]) : -1;
    // Refuses cut-off or non-hex escapes, and %00, since a zero byte would end the path early in C
    // calls.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  path.swap(out);
  return true;
}

Outcome run(const Dialog& dialog, std::vector<std::string>& paths) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  Bus bus(raw);
  if (r < 0) {
    DLOG("No session bus for the file chooser portal: %s", strerror(-r));
    return Outcome::unavailable;
  }
  if (!portalOnBus(bus.get())) return Outcome::unavailable;
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) {
    DLOG("The session bus gave no name for the file chooser portal: %s", strerror(-r));
    return Outcome::unavailable;
  }
  // Declared before the slots and so destroyed after them: the handlers hold a pointer to it and
  // must be disconnected first.
  Pending pending;
  const std::string token = newToken();
  const std::string expected = requestPath(unique, token);
  sd_bus_slot* rawSlot = nullptr;
  r = sd_bus_match_signal(bus.get(), &rawSlot, nullptr, expected.c_str(), kRequestInterface,
                          "Response", onResponse, &pending);
  Slot response(rawSlot);
  rawSlot = nullptr;
  if (r >= 0) {
    // Also in place before the request goes out, so a portal that quits right after accepting it
    // is noticed.
    r = sd_bus_match_signal(bus.get(), &rawSlot, kBusName, kBusPath, kBusName, "NameOwnerChanged",
                            onNameOwnerChanged, &pending);
  }
  Slot owner(rawSlot);
  if (r < 0) {
    DLOG("Watching for the file chooser portal's answer failed: %s", strerror(-r));
    return Outcome::unavailable;
  }
  if (!sendRequest(bus.get(), dialog, token, pending)) return Outcome::unavailable;
  if (pending.handle != expected) {
    // A portal older than the handle_token option answers on a path of its own.
    rawSlot = nullptr;
    r = sd_bus_match_signal(bus.get(), &rawSlot, nullptr, pending.handle.c_str(),
                            kRequestInterface, "Response", onResponse, &pending);
    // Replaces the match on the expected path, which this portal does not use.
    response.reset(rawSlot);
    if (r < 0) {
      DLOG("Watching for the file chooser portal's answer failed: %s", strerror(-r));
      // Not unavailable: the portal has accepted the request, and the caller would put a second
      // dialog beside its own.
      return Outcome::cancelled;
    }
  }
  if (!waitForAnswer(bus.get(), pending)) {
    if (pending.portalGone) DLOG("The file chooser portal left the bus without an answer.");
    return Outcome::cancelled;
  }
  return outcomeOf(pending, paths);
}

}  // namespace desktop_portal
