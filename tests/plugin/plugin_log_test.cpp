// plugin.log as the instances and Plugin objects of one process write it: opened once, by the
// first instance (whose verdict on the page belongs in it), with a dashed mark before every
// Plugin object's first line. Its own process, so it is the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "TestBrowser.h"
#include "blackbox_support.h"
#include "test_files.h"
#include "tarsel_version.h"

namespace {

using plugintest::ProcessDataHome;
using testbrowser::Browser;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testsupport::readFile;

auto* const dataHome = ::testing::AddGlobalTestEnvironment(new ProcessDataHome());

const std::string kDashes(80, '-');

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(PluginLog, OpenedOnceMarkedPerObject) {
  Browser browser;
  Instance& first = browser.createInstance();
  const std::string atStart = readFile(ProcessDataHome::logPath());
  EXPECT_NE(atStart.find("plugin/PageAccess.cpp, decide ("), std::string::npos) << atStart;
  EXPECT_EQ(count(atStart, kDashes), 0u) << "the mark is the Plugin object's";
  ObjectRef plugin = first.scriptableObject();
  ASSERT_TRUE(plugin);

  const std::string log = readFile(ProcessDataHome::logPath());
  const size_t mark = log.find("] " + kDashes + "\n");
  const size_t creating = log.find("plugin/Plugin.cpp, CPlugin (");
  ASSERT_NE(mark, std::string::npos) << log;
  ASSERT_NE(creating, std::string::npos) << log;
  EXPECT_LT(mark, creating);
  EXPECT_NE(log.find("): Creating Plugin object.\n", creating), std::string::npos);
  EXPECT_EQ(count(log, kDashes), 1u);

  // A reopened log would be a new plugin.log; the one opened first keeps receiving the lines.
  const std::string moved = ProcessDataHome::pluginDirectory() + "/plugin.log.moved";
  std::filesystem::rename(ProcessDataHome::logPath(), moved);
  Instance& second = browser.createInstance();
  ObjectRef other = second.scriptableObject();
  ASSERT_TRUE(other);
  EXPECT_FALSE(std::filesystem::exists(ProcessDataHome::logPath()));
  const std::string after = readFile(moved);
  EXPECT_EQ(count(after, kDashes), 2u);
  EXPECT_EQ(count(after, "Creating Plugin object.\n"), 2u);

  // The browser deallocates each object once the page and the instance have let it go.
  other = {};
  EXPECT_EQ(browser.destroyInstance(second), NPERR_NO_ERROR);
  EXPECT_EQ(count(readFile(moved), "Destroying Plugin object.\n"), 1u);
  plugin = {};
  EXPECT_EQ(browser.destroyInstance(first), NPERR_NO_ERROR);
  EXPECT_EQ(count(readFile(moved), "Destroying Plugin object.\n"), 2u);
  EXPECT_NE(readFile(moved).find("plugin/Plugin.cpp, ~CPlugin ("), std::string::npos);
}

// The first line a user's log holds says which build wrote it; once per process, not per object.
TEST(PluginLog, FirstLineNamesTheVersionTheBuildKindAndTheOrigins) {
  Browser browser;
  Instance& first = browser.createInstance();
  ObjectRef plugin = first.scriptableObject();
  ASSERT_TRUE(plugin);
  Instance& second = browser.createInstance();
  ObjectRef other = second.scriptableObject();
  ASSERT_TRUE(other);

  const std::string log = readFile(ProcessDataHome::logPath());
  const std::string firstLine = log.substr(0, log.find('\n'));
  const std::string expected = "plugin/Plugin.cpp, openLog (";
  ASSERT_NE(firstLine.find(expected), std::string::npos) << log;
  const std::string text = firstLine.substr(firstLine.find("): ") + 3);
  // The exact wording of each kind is build_info's (its unit test); here: the line is there.
  EXPECT_TRUE(std::regex_match(text, std::regex("plumo-plugin " TARSEL_PLUGIN_VERSION
                                                ", (product build|development build \\(.+\\)), "
                                                "allowed origins: .+")))
      << text;
  EXPECT_EQ(count(log, "plumo-plugin " TARSEL_PLUGIN_VERSION ", "), 1u) << log;

  other = {};
  EXPECT_EQ(browser.destroyInstance(second), NPERR_NO_ERROR);
  plugin = {};
  EXPECT_EQ(browser.destroyInstance(first), NPERR_NO_ERROR);
}

}  // namespace
