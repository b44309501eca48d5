// The plug-in library linked into the test with the test product, driven by the test browser.
#pragma once

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "linked_plugin.h"
#include "npn.h"
#include "test_product.h"

class LibraryTest : public ::testing::Test {
 protected:
  explicit LibraryTest(testbrowser::Options options = testsupport::linkedOptions())
      : browser(options), inst(browser.createInstance()), obj(inst.scriptableObject()) {}

  static NPIdentifier id(const char* name) { return NPN_GetStringIdentifier(name); }

  testbrowser::Browser browser;
  testbrowser::Instance& inst;
  testbrowser::ObjectRef obj;
};
