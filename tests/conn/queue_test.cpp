// The outgoing queue: order, its `available` event, and a shutdown winning over queued items.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Event_posix.h"
#include "SynchronizedQueue.h"

namespace {

// Checks a SynchronizedQueue by what push, pop, pop_nowait and clear do and by the state of its
// available event. A second event, handed to pop by its descriptor, can end a wait. Each test
// builds its own queue, so they share no state.
TEST(SynchronizedQueueTest, FirstInFirstOutWithAvailableSetWhileItemsWait) {
  SynchronizedQueue<int> q;
  int item = 0;
  EXPECT_FALSE(q.pop_nowait(item));
  EXPECT_FALSE(q.available.is_set());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.push(i));
  }
  EXPECT_TRUE(q.available.is_set());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.pop(item, MultiWaitableEvent_posix::null_descriptor));
    EXPECT_EQ(item, i);
  }
  EXPECT_FALSE(q.available.is_set());
  EXPECT_FALSE(q.pop_nowait(item));
}

TEST(SynchronizedQueueTest, ShutdownWinsOverQueuedItems) {
  SynchronizedQueue<int> q;
  MultiWaitableEvent_posix shutdown(true, false);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  // Set before the pop, so items and shutdown are both ready and the result shows which of them
  // pop prefers.
  shutdown.set();
  int item = 0;
  EXPECT_FALSE(q.pop(item, shutdown.descriptor()));
  EXPECT_EQ(item, 0);
  EXPECT_FALSE(q.empty());  // left for whoever empties the queue
}

TEST(SynchronizedQueueTest, PopWaitsForAPushFromAnotherThread) {
  SynchronizedQueue<int> q;
  MultiWaitableEvent_posix shutdown(true, false);
  std::vector<int> got;
  std::thread consumer([&] {
    int item = 0;
    while (q.pop(item, shutdown.descriptor())) {
      got.push_back(item);
      // Leaves after the 100th item: nothing sets shutdown here, so one more pop would wait for
      // ever and the join would hang.
      if (got.size() == 100) {
        return;
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(q.push(i));
  }
  // The vector has no lock; the join is what lets this thread read it.
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i], i);
  }
}

TEST(SynchronizedQueueTest, ClearHandsEveryItemOverAndResetsAvailable) {
  SynchronizedQueue<int*> q;
  ASSERT_TRUE(q.push(new int(1)));
  ASSERT_TRUE(q.push(new int(2)));
  int freed = 0;
  q.clear([&](int* p) {
    ++freed;
    delete p;
  });
  EXPECT_EQ(freed, 2);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.available.is_set());
}

}  // namespace
