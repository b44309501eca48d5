// A plug-in directory that can't be had when a Plugin object is made: no log, a null writable
// directory, and the next Plugin object opens the log once the directory can be made. Its own
// process, so its first Plugin object is the process's first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestBrowser.h"
#include "blackbox_support.h"
#include "test_files.h"

namespace {

using plugintest::ProcessDataHome;
using testbrowser::Browser;
using testbrowser::CallResult;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::Value;
using testsupport::readFile;

// The data home cannot be made at first: a file stands where its parent would be.
auto* const dataHome = ::testing::AddGlobalTestEnvironment(
    new ProcessDataHome(ProcessDataHome::kBare, "in-the-way/later"));

TEST(PluginLogRetry, LogOpensWhenDirectoryAppears) {
  const std::string blocker = ProcessDataHome::root() + "/in-the-way";
  ASSERT_TRUE(testsupport::writeFile(blocker, "x"));
  Browser browser;
  Instance& first = browser.createInstance();
  ObjectRef plugin = first.scriptableObject();
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(std::filesystem::exists(ProcessDataHome::home()));

  const CallResult none = browser.invoke(plugin, "getWritableDirectory");
  EXPECT_FALSE(none.threw()) << none.exception();
  EXPECT_TRUE(none.value.isNull()) << none.value;
  EXPECT_EQ(browser.invoke(plugin, "getVersion", {1}).value, Value("1.0.177"));

  // Once it can be made, the plug-in makes the missing data home itself.
  std::filesystem::remove(blocker);
  Instance& second = browser.createInstance();
  ObjectRef other = second.scriptableObject();
  ASSERT_TRUE(other);
  const std::string log = readFile(ProcessDataHome::logPath());
  EXPECT_NE(log.find(std::string(80, '-') + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Creating Plugin object.\n"), std::string::npos) << log;
  EXPECT_EQ(browser.invoke(plugin, "getWritableDirectory").value,
            Value(ProcessDataHome::pluginDirectory()));

  plugin = {};
  other = {};
}

}  // namespace
