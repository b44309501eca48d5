// An install that finds the wanted version in the included core (a "Core" directory beside
// the host program, here this test's executable) downloads nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "InstallThread.h"
#include "install_browser_support.h"
#include "tarsel_paths.h"

using install_test::logMessages;
using testbrowser::ObjectRef;
using testbrowser::Value;
using testsupport::TempDir;

namespace {

// Calls installCore on a scripted plug-in instance while a core of a fitting version already lies
// beside the executable, and checks the callback, the log and the files. The test builds that
// core, waits for the callback and then for the install thread to end, and removes the core again.
// The data home is temporary but the Core directory is not, which is why it is cleared at both
// ends.
std::string executableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the length comes from its return value.
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

TEST(IncludedCoreInstallTest, MatchingIncludedCoreNeedsNoDownload) {
  const std::string core = executableDir() + "/Core";
  // A run that stopped at a failed ASSERT skips the removal at the end and leaves its core here.
  install_test::removeTree(core);
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", core + "/Python/bin"}));
  ASSERT_TRUE(testsupport::writeFile(core + "/Python/bin/plumocore", "#!/bin/sh\n"));
  ASSERT_TRUE(testsupport::writeFile(core + "/version.txt", "1.0.177\n"));
  TempDir home;
  tarsel_paths::resetWritableDirectoryCacheForTesting();
  testsupport::ScopedEnv env("XDG_DATA_HOME", home.path());
  {
    testbrowser::Browser browser(testsupport::linkedOptions());
    testbrowser::InstanceOptions options;
    // Nothing listens there: a download would fail.
    options.pageUrl =
        "http://127.0.0.1:" + std::to_string(install_test::unusedPort()) + "/site/index.html";
    testbrowser::Instance& instance = browser.createInstance(options);
    ObjectRef plugin = instance.scriptableObject();
    ObjectRef callback = browser.newFunction();
    // The request for "1.0" is met by the installed 1.0.177. The call returns true at once; the
    // outcome comes later through the callback.
    testbrowser::CallResult r = browser.invoke(plugin, "installCore", {Value(callback), "1.0"});
    ASSERT_EQ(Value(true), r.value) << r;
    ASSERT_TRUE(browser.pumpUntil([&] { return !browser.callsOf(callback).empty(); },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(Value(true), browser.callsOf(callback)[0].at(0));
    EXPECT_EQ((std::vector<std::string>{
                  "Begin install.", "About to delete old core directory.",
                  "After deleting old files, currently installed core version: 1.0.177",
                  "We already have the desired version.", "Install completed successfully."}),
              logMessages(home / "Tarsel/Plugin/install-core.log"));
    EXPECT_TRUE(install_test::exists(core + "/Python/bin/plumocore"));
    // Without a download, no core.ini is written to the data home.
    EXPECT_FALSE(install_test::exists(home / "Tarsel/Plugin/core.ini"));
    // The thread writes its last line after the completion: the process must not end under it.
    EXPECT_TRUE(browser.pumpUntil([] { return InstallThread::liveThreadCount() == 0; },
                                  std::chrono::seconds(60)));
  }
  install_test::removeTree(core);
  tarsel_paths::resetWritableDirectoryCacheForTesting();
}

}  // namespace
