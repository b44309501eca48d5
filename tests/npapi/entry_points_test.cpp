// What a browser sees of the entry points before and at NP_Initialize, the same for the plug-in
// library linked with the test product and for the built plumo-plugin.so loaded with dlopen:
// one suite, run against both.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TestBrowser.h"
#include "linked_plugin.h"
#include "test_product.h"

namespace {

using testbrowser::Browser;
using testbrowser::EntryPoints;

struct Library {
  const char* label;
  const EntryPoints& (*entryPoints)();
  std::string name;
  std::string description;
  bool marksTheWindow;  // the product's hook sets _plumo_plugin_ready
};

// Names the case in test names and failure messages.
void PrintTo(const Library& library, std::ostream* out) { *out << library.label; }

const EntryPoints& loaded() { return testbrowser::loadPlugin(testbrowser::defaultPluginPath()); }

class EntryPointsTest : public ::testing::TestWithParam<Library> {
 protected:
  testbrowser::Options options(bool initialize = true) const {
    testbrowser::Options o;
    o.entryPoints = &GetParam().entryPoints();
    o.initialize = initialize;
    return o;
  }
};

TEST_P(EntryPointsTest, NameDescriptionAndMimeDescriptionBeforeInitializing) {
  Browser browser(options(false));
  const EntryPoints& e = browser.entryPoints();
  EXPECT_EQ(browser.info().nameResult, NPERR_NO_ERROR);
  EXPECT_EQ(browser.info().name, GetParam().name);
  EXPECT_EQ(browser.info().descriptionResult, NPERR_NO_ERROR);
  EXPECT_EQ(browser.info().description, GetParam().description);
  // Linux browsers want type, extensions and description, separated by ':'.
  EXPECT_EQ(browser.info().mimeDescription, "application/x-tarsel::" + GetParam().description);
  const char* text = nullptr;
  EXPECT_EQ(e.getValue(nullptr, NPPVpluginNeedsXEmbed, &text), NPERR_GENERIC_ERROR);
  EXPECT_EQ(e.getValue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
  EXPECT_EQ(e.shutdown(), NPERR_NO_ERROR);
}

TEST_P(EntryPointsTest, InitializeRefusesMissingShortAndNewerTablesAndStoresNothing) {
  Browser browser(options());
  const EntryPoints& e = browser.entryPoints();
  NPNetscapeFuncs copy = *browser.browserFuncs();
  NPPluginFuncs table{};
  table.size = sizeof(table);
  NPPluginFuncs shortTable{};
  shortTable.size = 119;
  EXPECT_EQ(e.initialize(nullptr, &table), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(e.initialize(&copy, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(e.initialize(&copy, &shortTable), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(shortTable.version, 0);
  NPNetscapeFuncs newer = copy;
  newer.version = 0x0100;
  EXPECT_EQ(e.initialize(&newer, &table), NPERR_INCOMPATIBLE_VERSION_ERROR);
  EXPECT_EQ(table.newp, nullptr);
  // None of the refused tables was stored: an instance still runs on the browser's own.
  testbrowser::Instance& inst = browser.createInstance();
  EXPECT_EQ(inst.newResult(), NPERR_NO_ERROR);
  EXPECT_TRUE(inst.scriptableObject());
  if (GetParam().marksTheWindow) {
    EXPECT_EQ(browser.getProperty(inst.window(), "_plumo_plugin_ready").value,
              testbrowser::Value(1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, EntryPointsTest,
    ::testing::Values(Library{"Linked", &testsupport::linkedEntryPoints, TEST_NAME, TEST_DESCRIPTION,
                              false},
                      Library{"Loaded", &loaded, "Plumo",
                              "Plumo: your mail engine on your own computer", true}),
    [](const ::testing::TestParamInfo<Library>& info) { return std::string(info.param.label); });

}  // namespace
