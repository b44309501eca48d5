// Which pages may use the plug-in: only those whose origin is on the build's allow-list
// (BuiltOrigins.h).
//
// Threads: the browser's main thread only (created, called and destroyed there).
#pragma once

#include <string>

#include "NpapiPlugin.h"
#include "npapi_abi.h"
#include "npapiutil.h"

// The verdict for the page that holds one plug-in instance. Decided when the instance starts,
// from the window's address (and, for a frame of a same-origin parent, the frame's source
// address, which must have the same origin). A refused page stays refused, and an object whose
// instance is gone is refused everything.
//
// Where the address is read again. A document's origin cannot change while its plug-in
// instance lives: navigating to another document destroys the instance (NPP_Destroy), and
// history.pushState and replaceState move the address only within its origin. Reading it again
// (three browser calls) can therefore not change the verdict. It is skipped on Core.sendMessage
// (CallCheck::verdict), the one call a page makes per message, which can only use a link that
// an admitted Core.startup made. It is kept on every other call: those that start a core,
// install, open a file or a panel or read the page's address themselves, whose effect leaves
// the page, and the rare queries, where it costs nothing that shows. There the address read
// must be the one last admitted (a string compare) or another address of the origin the
// instance started with.
class PageAccess {
 public:
  // Registers the instance for the gate; the entry goes with the object.
  explicit PageAccess(NPP npp);
  ~PageAccess();
  PageAccess(const PageAccess&) = delete;
  PageAccess& operator=(const PageAccess&) = delete;

  // At instance start: reads the page's origin and decides. Logs that this is a development
  // build, and the origin of a refused page.
  void decide();
  // Whether a scripted call may run now; check says whether to read the address again. Logs a
  // refused origin once per instance.
  [[nodiscard]] bool admitsCall(CallCheck check);

  // The product's call gate (npapiCallGate): a call runs only while its instance is alive and
  // its page is admitted.
  static bool gate(NPP npp, CallCheck check, std::string& refusal);

  // "This page is not allowed to use the Plumo plug-in."
  static const char kRefusal[];

 private:
  void refuse(const std::string& origin);

  const NPP npp_;
  const npapiutil::PageUrlNames urlNames_;
  bool allowed_ = false;
  std::string origin_;         // normal form, or what describes a page without one
  std::string admittedUrl_;    // the address the last admitted call saw
  std::string loggedRefusal_;  // so that a page calling in a loop writes one line
};
