// The plug-in library linked into the test with the test product, driven by the test browser.
#pragma once

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "npapi_entry.h"
#include "npn.h"
#include "test_product.h"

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

inline testbrowser::Options linkedOptions() {
  testbrowser::Options options;
  options.entryPoints = &linkedEntryPoints();
  return options;
}

class LibraryTest : public ::testing::Test {
 protected:
  explicit LibraryTest(testbrowser::Options options = linkedOptions())
      : browser(options), inst(browser.createInstance()), obj(inst.scriptableObject()) {}

  static NPIdentifier id(const char* name) { return NPN_GetStringIdentifier(name); }

  testbrowser::Browser browser;
  testbrowser::Instance& inst;
  testbrowser::ObjectRef obj;
};
