// Log lines name their source file as it was named before the sources moved into one folder per
// subsystem ("plugin/Core.cpp", not "plugin/corelink/Core.cpp"): users' logs and the tools that
// read them rely on it. One real line from each folder of the built plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "TestBrowser.h"
#include "blackbox_support.h"
#include "scoped_env.h"
#include "test_files.h"

namespace {

using plugintest::ProcessDataHome;
using testbrowser::Api;
using testbrowser::Browser;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::Value;

auto* const dataHome = ::testing::AddGlobalTestEnvironment(new ProcessDataHome());

// "[<time> >thread] <file>, <function> (<line>): <text>...": a line of that file with that text.
bool loggedFrom(const std::string& log, const std::string& file, const std::string& text) {
  const std::regex line("(^|\n)[^\n]*\\] " + file + ", [A-Za-z_~:<>]+ \\([0-9]+\\): " + text);
  return std::regex_search(log, line);
}

TEST(LogNames, EachFolderLogsUnderItsOldName) {
  Browser browser;
  Instance& page = browser.createInstance();
  ObjectRef plugin = page.scriptableObject();
  ASSERT_TRUE(plugin);

  EXPECT_FALSE(browser.invoke(plugin, "getVersion", {2}).threw());
  EXPECT_TRUE(browser.invoke(plugin, "checkVersion", {1, "1.0"}).value == Value(true));
  {
    Value desktop = browser.invoke(plugin, "createModule", {"Desktop"}).value;
    ASSERT_TRUE(desktop.isObject());
    Value core = browser.invoke(plugin, "createModule", {"Core"}).value;
    ASSERT_TRUE(core.isObject());
    EXPECT_FALSE(browser.invoke(core.asObject(), "disconnect", {}).threw());
  }
  ObjectRef done = browser.newFunction();
  // Nothing serves the page's site, so the install fails at its download and calls back.
  EXPECT_TRUE(browser.invoke(plugin, "installCore", {Value(done)}).value == Value(true));
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(done).size() == 1; }));
  {
    // A chosen file whose result array can't be made (no window): the script-value layer says so.
    const std::string dialog = ProcessDataHome::home() + "/dialog";
    ASSERT_TRUE(testsupport::writeFile(dialog, "#!/bin/sh\necho /tmp/chosen\n"));
    ASSERT_EQ(::chmod(dialog.c_str(), 0755), 0);
    testsupport::ScopedEnv program("TARSEL_DIALOG_PROGRAM", dialog);
    Value desktop = browser.invoke(plugin, "createModule", {"Desktop"}).value;
    ASSERT_TRUE(desktop.isObject());
    // The first window read is the call gate's (the page's address); the second is Array()'s.
    browser.failCalls(Api::GetValue, 1, 1);
    (void)browser.invoke(desktop.asObject(), "openDialog", {});
    browser.clearFailures();
  }

  const std::string log = testsupport::readFile(ProcessDataHome::logPath());
  struct Case {
    const char* folder;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"frame", "plugin/Plugin.cpp", "Creating Plugin object\\."},
      {"versions", "plugin/Core.cpp", "No included Core directory exists at: "},
      {"versions", "plugin/check_version.cpp", "Checking plugin version"},
      {"corelink", "plugin/CoreConnection.cpp", "Called\\."},
      {"installer", "plugin/InstallThread.cpp", "Creating install log: "},
      {"desktop", "plugin/Desktop.cpp", "Enter\\."},
      {"npapi", "plugin/JavaScriptInterface_NPAPI.cpp", "NPN_GetValue\\(\\.\\.\\., NPNVWindowNPObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + ": " + c.file);
    EXPECT_TRUE(loggedFrom(log, c.file, c.text)) << log;
  }
  // No build path and no folder of the new layout in any line.
  for (const char* folder : {"/frame/", "/versions/", "/corelink/", "/installer/", "/desktop/",
                             "src/npapi/"}) {
    EXPECT_EQ(log.find(folder), std::string::npos) << folder;
  }
  for (const std::string build : {TARSEL_SOURCE_DIR, TARSEL_BINARY_DIR}) {
    EXPECT_EQ(log.find("] " + build), std::string::npos) << build;
  }
  plugin = {};
  done = {};
}

}  // namespace
