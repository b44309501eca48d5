// The page's Desktop object (also created as "Integration"): opens documents that lie in the
// plug-in's directory and shows the open, save and save-all panels. The panels only return
// paths; nothing is read or written here. Drag and drop is reported as unsupported.
//
//   NPObject* o = NPN_CreateObject(npp, &NPRuntimeObject<CDesktop>::npclass);
//
// The asynchronous forms (openDialogAsync, saveDialogAsync, open with a callback) take the
// same parameters after a callback, and hand the callback what the synchronous form returns
// (for open: true, or false and the failure text). The callback is always posted, so it runs
// after the call has returned, as it does in browsers where the panels run elsewhere.
//
// Threads: created, called and destroyed on the browser's main thread. The panels are modal:
// a call does not return until the user has closed the panel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "JsCallInfo.h"
#include "MainThreadPoster.h"
#include "NPRuntimeObject.h"

class CDesktop : public CJavaScriptCallable<CDesktop> {
 public:
  CDesktop();
  ~CDesktop();

  void getDragDropData(JsCallInfo& call);
  void doDragAndDrop(JsCallInfo& call);
  void open(JsCallInfo& call);
  void openDialog(JsCallInfo& call);
  void saveDialog(JsCallInfo& call);
  void openDialogAsync(JsCallInfo& call);
  void saveDialogAsync(JsCallInfo& call);

 private:
  // What a posted answer hands to the page's callback.
  struct Answer {
    JsValue callback;
    enum class Kind { paths, path, opened } kind = Kind::path;
    bool chosen = false;              // paths/path: false means null (cancelled)
    std::vector<std::string> paths;   // paths: the panel's order; path: one
    std::string failure;              // opened: the failure text, empty on success
  };
  // Keeps the answer and posts its delivery; the callback runs on a later turn.
  void postAnswer(Answer answer);
  void deliver(uint64_t id);
  JsValue pathsValue(const std::vector<std::string>& paths);

  std::map<uint64_t, Answer> answers_;  // posted and not delivered yet
  uint64_t nextAnswer_ = 1;
  // Owns the posted deliveries, which reach this object: they are cancelled with it.
  MainThreadPoster::TaskOwner tasks_;
};

// The decision Desktop.open makes about a path, shared with plumo-host.
namespace desktop_logic {

enum class OpenCheck { allowed, notUnder, unresolved };
extern const char* const kNotUnder;  // the "not under the plugin directory" text

// Whether the page may open `path`; `target` gets the path to hand to the system (the normal
// form, absolute).
OpenCheck checkOpenPath(const std::string& path, std::string& target);
// Checks and opens; "" on success, else the text Desktop.open throws.
std::string openChecked(const std::string& path);

}  // namespace desktop_logic

// What the module needs from the platform (Desktop_linux.cpp on Linux). Called on the main
// thread; each blocks until the program or panel is done. Paths are UTF-8.
namespace desktop_platform {

// Opens the document with the application the system associates with it.
[[nodiscard]] bool openDocument(const std::string& path);
// File-open panel, several files, no directories; the title only when not empty. True with the
// chosen paths in the panel's order; false on cancel.
[[nodiscard]] bool runOpenPanel(const std::string& title, std::vector<std::string>& paths);
// Save panel with the title and suggested file name (each only when not empty). True with the
// chosen full path; false on cancel.
[[nodiscard]] bool runSavePanel(const std::string& title, const std::string& fileName,
                                std::string& path);
// Directory chooser for saving many files, titled `title` or "Save All". True with the chosen
// directory; false on cancel.
[[nodiscard]] bool runSaveAllPanel(const std::string& title, std::string& directory);

}  // namespace desktop_platform
