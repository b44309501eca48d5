// A thousand start/close cycles with a core that ends a moment after end-of-file leave no
// zombie, no thread and no descriptor behind.
#include <gtest/gtest.h>

#include <string>

#include "CoreConnection.h"
#include "JavaScriptInterface_NPAPI.h"
#include "conn_support.h"

namespace {

TEST(CyclesTest, ThousandStartsAndClosesLeaveNothingBehind) {
  conntest::TempPluginHome home;
  CoreConnection connection;
  const JsValue none;  // nothing is ever posted: every link ends by close
  auto startAndClose = [&] {
    auto* info = new CoreConnection::CoreProcessInfo;
    info->executable = conntest::echoCoreProgram();
    info->arguments = {"-E", "-OO", "-B", "startup.py", home.pluginDirectory(), "a", "b",
                       "http://127.0.0.1", "p", "n"};
    ASSERT_TRUE(connection.startup(info, none, none));
    ASSERT_TRUE(connection.queue.push(new JsonMessage("{}", "echo", 1)));
    ASSERT_TRUE(connection.close());
  };
  auto settled = [](int threads, int fds, int children) {
    return conntest::countChildren() == children && conntest::countThreads() == threads &&
           conntest::countDescriptors() == fds;
  };
  startAndClose();
  ASSERT_TRUE(conntest::eventually([] { return conntest::countChildren() == 0; }));
  const int threads = conntest::countThreads();
  const int fds = conntest::countDescriptors();
  for (int i = 0; i < 1000; ++i) {
    startAndClose();
  }
  EXPECT_TRUE(conntest::eventually([&] { return settled(threads, fds, 0); }, 60))
      << "children " << conntest::countChildren() << ", threads " << conntest::countThreads()
      << " (was " << threads << "), descriptors " << conntest::countDescriptors() << " (was "
      << fds << ")";
  EXPECT_EQ(process_reaper::pendingCount(), 0u);
}

}  // namespace
