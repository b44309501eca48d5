// Which pages may use the plug-in: only those whose origin is on the build's allow-list
// (BuiltOrigins.h).
//
// Threads: the browser's main thread only (created, called and destroyed there).
#pragma once

#include <string>

#include "npapi_abi.h"
#include "npapiutil.h"

// The verdict for the page that holds one plug-in instance. Decided when the instance starts,
// from the window's address (and, for a frame of a same-origin parent, the frame's source
// address, which must have the same origin), and checked again before every scripted call of the instance's
// objects (Plugin, Core, Desktop): the address is read anew; while it is the one last admitted,
// the check is a string compare, and any other address must still have the origin the
// instance started with (history.pushState moves only the path). A refused page stays refused.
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
  // Whether a scripted call may run now. Logs a refused origin once per instance.
  [[nodiscard]] bool admitsCall();

  // The product's call gate (npapiCallGate): a call runs only while its instance is alive and
  // its page is admitted.
  static bool gate(NPP npp, std::string& refusal);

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
