// plugin.log as the first Plugin object opens it: the previous run's lines are kept, and past
// 2 MiB the log rotates into plugin.log.1 to plugin.log.5. Its own process, so it opens the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
using testsupport::writeFile;

auto* const dataHome = ::testing::AddGlobalTestEnvironment(new ProcessDataHome());

constexpr uintmax_t kMaxSize = 2097152;
// Room for the two lines one checkVersion(4, ...) call logs, with a wide margin.
constexpr uintmax_t kTwoLines = 512;

std::string rotated(int n) { return ProcessDataHome::logPath() + "." + std::to_string(n); }

// Appends one padding line so that plugin.log is exactly `size` bytes. The plug-in's appending
// descriptor only sees the new end at its next write.
void padTo(uintmax_t size) {
  const uintmax_t now = std::filesystem::file_size(ProcessDataHome::logPath());
  ASSERT_LT(now, size);
  std::ofstream out(ProcessDataHome::logPath(), std::ios::binary | std::ios::app);
  out << std::string(size - now - 1, 'p') << '\n';
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(PluginLogRotation, KeepsPreviousRunAndRotatesPastTwoMiB) {
  writeFile(ProcessDataHome::logPath(), "previous run\n");
  for (int i = 1; i <= 5; ++i) {
    writeFile(rotated(i), "old" + std::to_string(i));
  }
  Browser browser;
  Instance& instance = browser.createInstance();
  ObjectRef plugin = instance.scriptableObject();
  ASSERT_TRUE(plugin);
  const std::string opened = readFile(ProcessDataHome::logPath());
  EXPECT_EQ(opened.rfind("previous run\n", 0), 0u) << "the log was emptied on opening";
  EXPECT_NE(opened.find("Creating Plugin object.\n"), std::string::npos) << opened;

  // Each call logs "Component(s): 0x4" and then "Returning true.".
  auto logTwoLines = [&] {
    const CallResult r = browser.invoke(plugin, "checkVersion", {4, "x"});
    EXPECT_EQ(r.value, Value(true));
  };

  // Just under the limit: no rotation.
  padTo(kMaxSize - kTwoLines);
  logTwoLines();
  EXPECT_EQ(readFile(rotated(1)), "old1");
  EXPECT_LE(std::filesystem::file_size(ProcessDataHome::logPath()), kMaxSize);

  // At the limit: the first line goes in at the end, the second rotates first.
  padTo(kMaxSize);
  logTwoLines();
  const std::string current = readFile(ProcessDataHome::logPath());
  EXPECT_TRUE(endsWith(current, "): Returning true.\n")) << current;
  EXPECT_EQ(current.find('\n'), current.size() - 1) << current;
  const std::string first = readFile(rotated(1));
  EXPECT_EQ(first.rfind("previous run\n", 0), 0u);
  EXPECT_TRUE(endsWith(first, "): Component(s): 0x4\n"));
  for (int i = 2; i <= 5; ++i) {
    SCOPED_TRACE("plugin.log." + std::to_string(i));
    EXPECT_EQ(readFile(rotated(i)), "old" + std::to_string(i - 1));
  }
  EXPECT_FALSE(std::filesystem::exists(rotated(6)));
  plugin = {};
}

}  // namespace
