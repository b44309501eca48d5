// The page's Desktop object (also created as "Integration"): opens documents that lie in the
// plug-in's directory and shows the open, save and save-all panels. The panels only return
// paths; nothing is read or written here. Drag and drop is reported as unsupported.
//
//   NPObject* o = NPN_CreateObject(npp, &NPRuntimeObject<CDesktop>::npclass);
//
// Threads: created, called and destroyed on the browser's main thread. The panels are modal:
// a call does not return until the user has closed the panel.
#pragma once

#include <string>
#include <vector>

#include "JavaScriptInterface_NPAPI.h"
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
};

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
