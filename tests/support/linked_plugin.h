// The test browser driving the plug-in's entry points linked into the executable (plugin_static
// or the plug-in sources), instead of a loaded library.
#pragma once

#include "TestBrowser.h"
#include "npapi_entry.h"

namespace testsupport {

inline const testbrowser::EntryPoints& linkedEntryPoints() {
  static const testbrowser::EntryPoints entries = [] {
    testbrowser::EntryPoints e;
    e.getEntryPoints = &NP_GetEntryPoints;
    e.initialize = &NP_Initialize;
    e.shutdown = &NP_Shutdown;
    e.getMIMEDescription = &NP_GetMIMEDescription;
    e.getValue = &NP_GetValue;
    return e;
  }();
  return entries;
}

// Browser options with the linked entry points, for testbrowser::Browser's constructor.
inline testbrowser::Options linkedOptions() {
  testbrowser::Options options;
  options.entryPoints = &linkedEntryPoints();
  return options;
}

}  // namespace testsupport
