// Posting to the main thread from worker threads, and what the test browser reports about calls
// that break the threading and ownership rules.
#include <gtest/gtest-spi.h>

#include <atomic>
#include <thread>

#include "library_fixture.h"

using testbrowser::Browser;
using testbrowser::ObjectRef;

namespace {

// Workers increment posted concurrently, so it is atomic. ran can be a plain int because runOnMain
// is run by the pumping thread.
struct Counter {
  std::atomic<int> posted{0};
  int ran = 0;  // main thread only
};

// The queue holds just the pointer, so the Counter has to outlive the pending calls.
void runOnMain(void* data) { ++static_cast<Counter*>(data)->ran; }

}  // namespace

TEST(AsyncCall, PostsFromManyThreadsRunOnTheMainThreadWhenPumped) {
  Browser browser(testsupport::linkedOptions());
  testbrowser::Instance& inst = browser.createInstance();
  Counter counter;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        NPN_PluginThreadAsyncCall(inst.npp(), &runOnMain, &counter);
        ++counter.posted;
      }
    });
  }
  // Pumps while the workers are still posting, so queueing and running overlap; the goal is 4 *
  // 250 = 1000 calls. EXPECT is needed here: an early return would destroy joinable threads, which
  // terminates the program.
  EXPECT_TRUE(browser.pumpUntil([&] { return counter.ran == kThreads * kPerThread; }));
  for (std::thread& t : threads) t.join();
  // Once the workers have ended, a further pump would expose a call that was queued or run twice.
  browser.pump();
  EXPECT_EQ(counter.ran, kThreads * kPerThread);
  EXPECT_EQ(browser.pendingCalls(), 0u);
}

TEST(AsyncCall, CallsOfADestroyedInstanceAreDropped) {
  Browser browser(testsupport::linkedOptions());
  testbrowser::Instance& inst = browser.createInstance();
  Counter counter;
  NPN_PluginThreadAsyncCall(inst.npp(), &runOnMain, &counter);
  ASSERT_EQ(browser.destroyInstance(inst), NPERR_NO_ERROR);
  // One call was queued before the instance went and this one comes after it; both count as
  // dropped, which makes 2.
  NPN_PluginThreadAsyncCall(inst.npp(), &runOnMain, &counter);
  EXPECT_EQ(browser.pump(), 0u);
  EXPECT_EQ(counter.ran, 0);
  EXPECT_EQ(browser.droppedCalls(), 2u);
}

TEST(AsyncCall, PumpUntilTimesOutWhenNothingArrives) {
  Browser browser(testsupport::linkedOptions());
  EXPECT_FALSE(browser.pumpUntil([] { return false; }, std::chrono::milliseconds(50)));
}

TEST(AsyncCall, MemoryBlocksFromWorkerThreads) {
  Browser browser(testsupport::linkedOptions());
  std::thread worker([] {
    void* p = NPN_MemAlloc(64);
    // Inside the lambda a failed ASSERT leaves the worker function, not the test.
    ASSERT_NE(p, nullptr);
    memset(p, 1, 64);
    NPN_MemFree(p);
  });
  worker.join();
  EXPECT_EQ(browser.liveBlocks(), 0u);
  EXPECT_EQ(browser.violations(), 0);
}

// ---- what the test browser reports

namespace {
Browser* gBrowser = nullptr;
NPObject* gLeaked = nullptr;
void* gLeakedBlock = nullptr;

void getIdentifierOffTheMainThread() {
  // The refused call returns null as well as being reported.
  std::thread worker([] { EXPECT_EQ(NPN_GetStringIdentifier("x"), nullptr); });
  worker.join();
}

void leakAnObject() {
  Browser browser(testsupport::linkedOptions());
  // release() gives up the reference without returning it to the browser. The report comes from
  // the browser's destructor at the end of this function, while the failure-catching macro is
  // still active.
  gLeaked = browser.newObject().release();
}

void leakABlock() {
  Browser browser(testsupport::linkedOptions());
  gLeakedBlock = NPN_MemAlloc(16);
  // Twelve characters and the NUL make 13 bytes, within the block of 16.
  memcpy(gLeakedBlock, "leaked block", 13);
}

void releaseTwice() {
  ObjectRef o = gBrowser->newObject();
  NPObject* raw = o.release();
  // Drops the sole reference, so the next call acts on an object that is already gone.
  NPN_ReleaseObject(raw);
  NPN_ReleaseObject(raw);
}

void freeTwice() {
  void* p = NPN_MemAlloc(8);
  NPN_MemFree(p);
  NPN_MemFree(p);
}
}  // namespace

TEST(TestBrowserReports, BrowserCallsOffTheMainThread) {
  Browser browser(testsupport::linkedOptions());
  // The failure arises on the worker thread; the variant without ALL_THREADS intercepts failures
  // of the current thread alone.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(getIdentifierOffTheMainThread(),
                                         "NPN_GetStringIdentifier called off the main thread");
  EXPECT_EQ(browser.violations(), 1);
}

TEST(TestBrowserReports, LeaksAtTeardown) {
  EXPECT_NONFATAL_FAILURE(leakAnObject(), "page object #1 at");
  EXPECT_NONFATAL_FAILURE(leakABlock(), "NPN_MemAlloc block of 16 bytes");
  // Free what the two runs left, now that they have been reported.
  Browser browser(testsupport::linkedOptions());
  NPN_MemFree(gLeakedBlock);
  // Goes straight to the class, since the browser that counted this object's references no longer
  // exists.
  gLeaked->_class->deallocate(gLeaked);
}

TEST(TestBrowserReports, DoubleReleaseAndDoubleFree) {
  Browser browser(testsupport::linkedOptions());
  gBrowser = &browser;
  EXPECT_NONFATAL_FAILURE(releaseTwice(), "not alive");
  EXPECT_NONFATAL_FAILURE(freeTwice(), "freed twice");
  // Cleared before the browser it points to is destroyed.
  gBrowser = nullptr;
}
