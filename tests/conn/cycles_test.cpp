// A thousand start/close cycles with a core that ends a moment after end-of-file leave no
// zombie, no thread and no descriptor behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CoreConnection.h"
#include "CorePageCallbacks.h"
#include "MainLoopBackend.h"
#include "MainThreadPoster.h"
#include "ProcessReaper.h"
#include "conn_support.h"

namespace {

TEST(CyclesTest, ThousandStartsAndClosesLeaveNothingBehind) {
  conntest::TempPluginHome home;
  // The echo reply may come before close and be posted: the cycles get a main loop of their
  // own, which runs what close cancelled, so no cycle depends on that timing.
  MainLoopBackend loop;
  struct BackendSet {
    explicit BackendSet(MainThreadPoster::Backend* backend) { MainThreadPoster::setBackend(backend); }
    ~BackendSet() { MainThreadPoster::setBackend(nullptr); }
  } backendSet(&loop);
  CoreConnection connection;
  CorePageCallbacks none;  // every link ends by close, so the client is never called
  auto startAndClose = [&] {
    auto* info = new CoreConnection::CoreProcessInfo;
    info->executable = conntest::echoCoreProgram();
    info->arguments = {"-E", "-OO", "-B", "startup.py", home.pluginDirectory(), "a", "b",
                       "http://127.0.0.1", "p", "n"};
    ASSERT_TRUE(connection.startup(info, &none, nullptr));
    ASSERT_TRUE(connection.queue.push(new JsonMessage("{}", "echo", 1)));
    ASSERT_TRUE(connection.close());
    (void)loop.runPending(0);
  };
  auto settled = [](int threads, int fds, int children) {
    return conntest::countChildren() == children && conntest::countThreads() == threads &&
           conntest::countDescriptors() == fds;
  };
  // The baseline is taken after one cycle, which opens the log for good (and, under TSan, starts
  // its own thread), once that cycle's child is reaped and the reaper thread, which leaves right
  // after its list empties, is gone with its pipe.
  startAndClose();
  ASSERT_TRUE(conntest::eventually([] {
    return conntest::countChildren() == 0 && process_reaper::pendingCount() == 0;
  }));
  int threads = conntest::countThreads();
  for (int settledReadings = 0; settledReadings < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = conntest::countThreads();
    settledReadings = now == threads ? settledReadings + 1 : 0;
    threads = now;
  }
  const int fds = conntest::countDescriptors();
  for (int i = 0; i < 1000; ++i) {
    startAndClose();
  }
  EXPECT_TRUE(conntest::eventually([&] { return settled(threads, fds, 0); }, 60))
      << "children " << conntest::countChildren() << ", threads " << conntest::countThreads()
      << " (was " << threads << "), descriptors " << conntest::countDescriptors() << " (was "
      << fds << ")";
  EXPECT_EQ(process_reaper::pendingCount(), 0u);
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

}  // namespace
