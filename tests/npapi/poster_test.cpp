// The main-thread posting facility with its two backends: a program's own main loop
// (MainLoopBackend), and the test browser's NPN_PluginThreadAsyncCall (which can drop the calls
// of a destroyed instance); and the task owner.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MainLoopBackend.h"
#include "MainThreadPoster.h"

namespace {

// The tests need only two different addresses to act as instances; nothing here reads the integers
// behind them.
const int kFirst = 1;
const int kSecond = 2;
const MainThreadPoster::Instance first = &kFirst;
const MainThreadPoster::Instance second = &kSecond;

// A backend that keeps the calls it is given, so the test decides when (or whether) they run.
class HeldBackend : public MainThreadPoster::Backend {
 public:
  // The instance is ignored, so calls of every instance end up in one list in posting order. Only
  // the raw function and data pointers are stored: clearing the list frees no task, which is what
  // lets a test lose a call on purpose.
  void schedule(MainThreadPoster::Instance, void (*run)(void*), void* data) override {
    calls.emplace_back(run, data);
  }
  void runAll() {
    // A task run from here must not post to this backend, since schedule would grow the vector
    // while it is being walked. The list is emptied only after the walk, so a second runAll
    // delivers nothing again.
    for (const auto& c : calls) c.first(c.second);
    calls.clear();
  }
  std::vector<std::pair<void (*)(void*), void*>> calls;
};

// The poster's state is static and shared by the whole process, so each test installs a fresh loop
// and has to leave no task and no backend pointer for the next one.
class PosterTest : public ::testing::Test {
 protected:
  PosterTest() { MainThreadPoster::setBackend(&loop); }
  ~PosterTest() override {
    // Pending tasks are cancelled first, then the backend is taken away. Both must happen in this
    // body, because the loop member is destroyed right after it and the poster would otherwise
    // keep pointing at it.
    MainThreadPoster::instanceGone(first);
    MainThreadPoster::instanceGone(second);
    MainThreadPoster::setBackend(nullptr);
  }
  MainLoopBackend loop;
};

TEST_F(PosterTest, TasksRunOnTheLoopInPostingOrder) {
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) {
    // Tasks 0, 2 and 4 go to the first instance, 1 and 3 to the second. Getting 0 to 4 back shows
    // one order across instances, not merely one within each.
    ASSERT_TRUE(MainThreadPoster::post(i % 2 == 0 ? first : second, [&ran, i] { ran.push_back(i); }));
  }
  EXPECT_TRUE(ran.empty());  // nothing runs before the loop does
  EXPECT_EQ(MainThreadPoster::pendingCount(), 5u);
  EXPECT_EQ(loop.runPending(0), 5u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

TEST_F(PosterTest, InstanceGoneCancelsOnlyThatInstancesTasks) {
  std::vector<std::string> ran;
  // The shared pointer is a probe for the closure's lifetime: the count is 2 while the queued task
  // holds its captured copy, and falls to 1 when that closure is destroyed, with no need to run
  // the loop.
  auto shared = std::make_shared<int>(7);
  ASSERT_TRUE(MainThreadPoster::post(first, [&ran, shared] { ran.push_back("first"); }));
  ASSERT_TRUE(MainThreadPoster::post(second, [&ran] { ran.push_back("second"); }));
  EXPECT_EQ(shared.use_count(), 2);
  MainThreadPoster::instanceGone(first);
  EXPECT_EQ(shared.use_count(), 1);  // the cancelled task is destroyed at once
  EXPECT_EQ(MainThreadPoster::pendingCount(), 1u);
  (void)loop.runPending(0);  // the first call is still delivered, and finds nothing
  EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
}

TEST_F(PosterTest, ObserversHearBeforePendingTasksAreCancelled) {
  struct Observer : MainThreadPoster::InstanceObserver {
    void instanceGone(MainThreadPoster::Instance instance) override {
      gone.push_back(instance);
      // Read before the post below, so it counts only the task the test queued: 1 shows that this
      // task was still pending when the observer was told.
      pendingSeen = MainThreadPoster::pendingCount();
      // What an observer posts while stopping its work is cancelled too.
      (void)MainThreadPoster::post(instance, [this] { ++lateRuns; });
    }
    std::vector<MainThreadPoster::Instance> gone;
    size_t pendingSeen = 0;
    int lateRuns = 0;
  } observer;
  MainThreadPoster::addObserver(&observer);
  ASSERT_TRUE(MainThreadPoster::post(first, [] {}));
  MainThreadPoster::instanceGone(first);
  MainThreadPoster::removeObserver(&observer);
  MainThreadPoster::instanceGone(second);  // no longer heard
  EXPECT_EQ(observer.gone, (std::vector<MainThreadPoster::Instance>{first}));
  EXPECT_EQ(observer.pendingSeen, 1u);
  // Two tasks were queued for the instance, the test's and the one the observer added. Zero is
  // reached only if cancelling comes after the last observer has returned.
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
  (void)loop.runPending(0);
  EXPECT_EQ(observer.lateRuns, 0);
}

TEST_F(PosterTest, ObserverMayRemoveItselfWhileHearing) {
  // Both observers unregister from inside the notification. The removal of one must not make the
  // walk miss the other, and the second instanceGone must find neither, so each count stops at 1.
  struct Once : MainThreadPoster::InstanceObserver {
    void instanceGone(MainThreadPoster::Instance) override {
      ++heard;
      MainThreadPoster::removeObserver(this);
    }
    int heard = 0;
  } a, b;
  MainThreadPoster::addObserver(&a);
  MainThreadPoster::addObserver(&b);
  MainThreadPoster::instanceGone(first);
  MainThreadPoster::instanceGone(first);
  EXPECT_EQ(a.heard, 1);
  EXPECT_EQ(b.heard, 1);
}

TEST_F(PosterTest, CallsNeverDeliveredAreFreedWithTheirInstance) {
  HeldBackend held;
  MainThreadPoster::setBackend(&held);
  auto shared = std::make_shared<int>(1);
  int runs = 0;
  ASSERT_TRUE(MainThreadPoster::post(first, [shared, &runs] { ++runs; }));
  // The backend held only pointers, so the closure is still owned by the poster: the task stays
  // pending, and only instanceGone can free it now.
  held.calls.clear();  // as a browser drops the calls of a destroyed instance
  EXPECT_EQ(MainThreadPoster::pendingCount(), 1u);
  MainThreadPoster::instanceGone(first);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(runs, 0);
}

TEST_F(PosterTest, ATaskRunsOnceEvenIfDeliveredTwice) {
  HeldBackend held;
  MainThreadPoster::setBackend(&held);
  int runs = 0;
  ASSERT_TRUE(MainThreadPoster::post(first, [&runs] { ++runs; }));
  ASSERT_EQ(held.calls.size(), 1u);
  // Queues the same function and data pointer a second time. When the second delivery comes, the
  // task has already run, so the poster must recognise the data as spent instead of using it
  // again.
  held.calls.push_back(held.calls[0]);
  held.runAll();
  EXPECT_EQ(runs, 1);
}

TEST_F(PosterTest, ManyThreadsPostWhileTheLoopRuns) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<int> posted{0};
  int ran = 0;  // main thread only
  // Starting at -1 lets the check lastOf[t] == i - 1 hold for a thread's first task, where i is 0.
  // After that, any lost, repeated or swapped task of the thread turns ordered false for good.
  std::vector<int> lastOf(kThreads, -1);
  bool ordered = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The closure is created on the posting thread but runs inside runPending on the test's
        // thread, which is why ran, lastOf and ordered need no lock.
        ASSERT_TRUE(MainThreadPoster::post(first, [&, t, i] {
          ordered = ordered && lastOf[t] == i - 1;
          lastOf[t] = i;
          ++ran;
        }));
        ++posted;
      }
    });
  }
  // Ends after 8 * 2000 = 16000 tasks. The last task may run before its thread has counted the
  // post, so posted is compared only after the joins.
  while (ran < kThreads * kEach) {
    (void)loop.runPending(1000);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(posted.load(), kThreads * kEach);
  EXPECT_TRUE(ordered);  // each thread's tasks in its own order
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

TEST_F(PosterTest, AnOwnersTasksRunWhileItLivesAndAreSkippedOnceItGoes) {
  std::vector<std::string> ran;
  auto owner = std::make_unique<MainThreadPoster::TaskOwner>();
  // Taken while the owner lives and asked again after it is destroyed, so the answer cannot be
  // kept inside the owner alone.
  const MainThreadPoster::TaskOwner::Token token = owner->token();
  ASSERT_TRUE(owner->post(first, [&ran] { ran.push_back("runs"); }));
  (void)loop.runPending(0);
  // Unlike instanceGone, the end of an owner leaves its calls queued. On delivery the optional
  // second function runs in place of the task; without one, as in the next post, the delivery has
  // no visible effect.
  ASSERT_TRUE(owner->post(first, [&ran] { ran.push_back("too late"); },
                          [&ran] { ran.push_back("skipped"); }));
  ASSERT_TRUE(owner->post(first, [&ran] { ran.push_back("too late, nothing instead"); }));
  ASSERT_TRUE(MainThreadPoster::post(first, [&ran] { ran.push_back("not owned"); }));
  EXPECT_FALSE(token.cancelled());
  owner.reset();  // as the object that owns the tasks is destroyed
  EXPECT_TRUE(token.cancelled());
  (void)loop.runPending(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"runs", "skipped", "not owned"}));
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

TEST_F(PosterTest, ARunningTaskSeesItsOwnerCancelledMeanwhile) {
  MainThreadPoster::TaskOwner owner;
  const MainThreadPoster::TaskOwner::Token token = owner.token();
  std::vector<bool> seen;
  // Cancelling from inside the task does not stop it: the rest of the body runs on, and the token
  // is how it learns that its owner has ended. Hence false before the call and true after it.
  ASSERT_TRUE(owner.post(first, [&] {
    seen.push_back(token.cancelled());
    owner.cancel();  // a page call made by the task ends the owner
    seen.push_back(token.cancelled());
  }));
  (void)loop.runPending(0);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(PosterTest, AnOwnersTasksGoWithTheirInstanceToo) {
  MainThreadPoster::TaskOwner owner;
  auto shared = std::make_shared<int>(3);
  ASSERT_TRUE(owner.post(first, [shared] {}));
  EXPECT_EQ(shared.use_count(), 2);
  // The owner is still alive and not cancelled here, so the closure is freed on account of the
  // instance alone.
  MainThreadPoster::instanceGone(first);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(MainThreadPoster::pendingCount(), 0u);
}

TEST_F(PosterTest, WakeEndsTheLoopsWait) {
  // Nothing orders the two threads, so the wake may come before the wait starts or during it. With
  // -1 the wait has no limit, and a wake forgotten in the first case would hang the test.
  std::thread waker([this] { loop.wake(); });
  EXPECT_EQ(loop.runPending(-1), 0u);  // returns: woken, nothing to run
  waker.join();
}

}  // namespace
