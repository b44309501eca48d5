/*
 * Tests a single-event class and a pipe-backed one that can also be waited on in groups, mostly
 * through what their waits return: 0 or the index of a ready entry, -2 for a timeout, -1 for a
 * hang-up met first. Events are built from a manual flag and an initial state; a successful wait
 * consumes an automatic event, while a manual one stays set until reset. Races go through
 * onTwoThreads, which has both waiters running before the event is set. The signal test combines a
 * counting handler with the kernel's own view of the waiting thread.
 */
#include "Event_posix.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Asks the kernel for the number of unread bytes without taking any, so the event's state is
// untouched. If the ioctl fails, n stays -1, which can't pass for a count.
int bytesInPipe(const MultiWaitableEvent_posix& event) {
  int n = -1;
  EXPECT_EQ(ioctl(event.readFd(), FIONREAD, &n), 0);
  return n;
}

// A pipe whose write end is closed: its read end reports a hang-up.
class HungUpPipe {
 public:
  HungUpPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    // With no writer left and nothing buffered, poll reports a hang-up on the read end at once
    // instead of blocking.
    close(fds_[1]);
  }
  ~HungUpPipe() { close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Runs fn on two threads that start together; returns both results.
template <typename Fn>
std::pair<int, int> onTwoThreads(Fn fn, const std::function<void()>& afterBothStarted) {
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  std::atomic<int> started{0};
  auto body = [&] {
    // Counted before the gate, so go is only given once both threads exist. It says nothing about
    // fn itself: the set may come before, between or during the two calls, and the tests have to
    // hold in each order.
    ++started;
    ready.wait();
    return fn();
  };
  std::future<int> a = std::async(std::launch::async, body);
  std::future<int> b = std::async(std::launch::async, body);
  while (started.load() < 2) {
    std::this_thread::yield();
  }
  go.set_value();
  afterBothStarted();
  // Waits for both results, so the locals that body holds by reference outlive the threads.
  // afterBothStarted has run by now, as waiters without a timeout need it to return.
  return {a.get(), b.get()};
}

TEST(EventTest, AutomaticEventReleasesOneOfTwoWaiters) {
  Event_posix event(false, false);
  // The loser times out: a set lets exactly one waiter through, whichever came first.
  const auto [a, b] = onTwoThreads([&] { return event.wait(1000); }, [&] { event.set(); });
  // One waiter returns 0 and the other -2, so the sum is -2 in either order. Two winners would
  // give 0, two losers -4.
  EXPECT_EQ(a + b, -2) << a << " " << b;
  EXPECT_EQ(event.wait(0), -2);  // consumed
}

TEST(EventTest, ManualEventReleasesBothAndStaysSet) {
  Event_posix event(true, false);
  // An unlimited wait is fine here: the event stays set, so a waiter that arrives after the set
  // returns too.
  const auto [a, b] = onTwoThreads([&] { return event.wait(-1); }, [&] { event.set(); });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(event.wait(0), 0);
  EXPECT_TRUE(event.reset());
  EXPECT_EQ(event.wait(0), -2);
}

TEST(EventTest, ZeroAndNegativeTimeouts) {
  struct Case {
    bool manual;
    bool initiallySet;
    // A negative value other than -1 acts like zero here: -5 on a clear event gives -2. The -1
    // case uses a set event, so it can't block.
    int timeout;
    int expected;
    // Tells the two kinds apart: after a successful first wait an automatic event gives -2, a
    // manual one 0 again.
    int expectedAfter;  // a second wait(0)
  } const cases[] = {
      {false, false, 0, -2, -2}, {false, true, 0, 0, -2},  {true, true, 0, 0, 0},
      {false, false, -5, -2, -2}, {false, true, -5, 0, -2}, {true, false, -100000, -2, -2},
      {true, true, -1, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    Event_posix event(cases[i].manual, cases[i].initiallySet);
    EXPECT_EQ(event.wait(cases[i].timeout), cases[i].expected);
    EXPECT_EQ(event.wait(0), cases[i].expectedAfter);
  }
}

// is_set looks without taking: an automatic event stays set for its waiter.
TEST(EventTest, IsSetLooksWithoutTakingTheSignal) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    Event_posix event(manual, false);
    EXPECT_FALSE(event.is_set());
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.is_set());
    EXPECT_EQ(event.wait(0), 0);
    // The wait took the automatic event's signal and left the manual one set, so the expected
    // state equals the flag.
    EXPECT_EQ(event.is_set(), manual);
    EXPECT_TRUE(event.reset());
    EXPECT_FALSE(event.is_set());
  }
}

TEST(EventTest, WaitWithoutTimeoutReturnsWhenSetFromAnotherThread) {
  Event_posix event(false, false);
  // The set may come before the wait begins; the signal is kept until a waiter takes it, so it
  // isn't lost.
  std::thread setter([&] { event.set(); });
  EXPECT_EQ(event.wait(-1), 0);
  setter.join();
}

TEST(MultiWaitableEventTest, PipeHoldsAtMostOneByte) {
  MultiWaitableEvent_posix event(true, false);
  EXPECT_FALSE(event.is_set());
  EXPECT_TRUE(event.reset());  // clear: does nothing
  EXPECT_EQ(bytesInPipe(event), 0);
  EXPECT_TRUE(event.set());
  // Setting a set event succeeds but must add no byte: the count stays 1, and a single reset
  // brings it to 0.
  EXPECT_TRUE(event.set());
  EXPECT_EQ(bytesInPipe(event), 1);
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.reset());
  EXPECT_EQ(bytesInPipe(event), 0);

  MultiWaitableEvent_posix initially(false, true);
  EXPECT_EQ(bytesInPipe(initially), 1);
}

// The hook runs once for each set that sets the event (not for a set of a set event), on the
// setting thread, and no more once removed.
TEST(MultiWaitableEventTest, SetHookRunsForEachSetThatSetsTheEvent) {
  MultiWaitableEvent_posix event(true, false);
  std::atomic<int> calls{0};
  // The lambda captures nothing and reaches the counter through the context pointer, so the
  // counter has to live for as long as the hook is registered.
  event.onSet([](void* context) { ++*static_cast<std::atomic<int>*>(context); }, &calls);
  EXPECT_TRUE(event.set());
  EXPECT_TRUE(event.set());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(event.reset());
  std::thread setter([&] { EXPECT_TRUE(event.set()); });
  setter.join();
  EXPECT_EQ(calls.load(), 2);
  event.onSet(nullptr, nullptr);
  EXPECT_TRUE(event.reset());
  EXPECT_TRUE(event.set());
  EXPECT_EQ(calls.load(), 2);
}

TEST(MultiWaitableEventTest, SingleWaitAndShouldWake) {
  MultiWaitableEvent_posix automatic(false, true);
  EXPECT_EQ(automatic.wait(0), 0);
  EXPECT_FALSE(automatic.is_set());  // consumed
  EXPECT_EQ(automatic.wait(0), -2);
  EXPECT_FALSE(automatic.should_wake());
  EXPECT_TRUE(automatic.set());
  // should_wake takes the signal of an automatic event, just as a successful wait does; the manual
  // event below keeps its own.
  EXPECT_TRUE(automatic.should_wake());
  EXPECT_FALSE(automatic.is_set());

  MultiWaitableEvent_posix manual(true, true);
  EXPECT_EQ(manual.wait(0), 0);
  EXPECT_TRUE(manual.is_set());  // not consumed
  EXPECT_TRUE(manual.should_wake());
  EXPECT_TRUE(manual.is_set());
}

TEST(MultiWaitableEventTest, NegativeTimeoutWaitsUntilSet) {
  MultiWaitableEvent_posix event(false, false);
  std::thread setter([&] { event.set(); });
  // Unlike Event_posix, this class treats any negative timeout as unlimited, shown here with -7.
  EXPECT_EQ(event.wait(-7), 0);
  setter.join();
}

TEST(MultiWaitableEventTest, AutomaticEventReleasesOneOfTwoWaiters) {
  MultiWaitableEvent_posix event(false, false);
  const auto [a, b] = onTwoThreads([&] { return event.wait(1000); }, [&] { event.set(); });
  EXPECT_EQ(a + b, -2) << a << " " << b;
  EXPECT_FALSE(event.is_set());
}

TEST(MultiWaitableEventTest, ManualEventReleasesBothWaitersAndStaysSet) {
  MultiWaitableEvent_posix event(true, false);
  const auto [a, b] = onTwoThreads([&] { return event.wait(-1); }, [&] { event.set(); });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(event.is_set());
}

TEST(MultiWaitableEventTest, MultipleWaitRules) {
  using Entries = std::vector<MultiWaitableEvent_posix::descriptor_type>;
  HungUpPipe hungUp;
  MultiWaitableEvent_posix setManual(true, true);
  MultiWaitableEvent_posix setAuto1(false, true);
  MultiWaitableEvent_posix setAuto2(false, true);
  MultiWaitableEvent_posix clear(false, false);

  // The scan stops at a hang-up: what was found before it, or -1.
  EXPECT_EQ(MultiWaitableEvent_posix::wait(
                Entries{{nullptr, hungUp.fd()}, setManual.descriptor()}, -1),
            -1);
  // The set event at index 0 is found before the hang-up, so its index is returned and not -1.
  EXPECT_EQ(MultiWaitableEvent_posix::wait(
                Entries{setManual.descriptor(), {nullptr, hungUp.fd()}}, -1),
            0);
  // The last ready entry wins; every ready automatic event is consumed.
  EXPECT_EQ(MultiWaitableEvent_posix::wait(
                Entries{setAuto1.descriptor(), clear.descriptor(), setAuto2.descriptor()}, -1),
            2);
  // Index 2 was the one returned, yet the signal of index 0 is gone as well: a caller can't learn
  // from the result which other events were consumed.
  EXPECT_FALSE(setAuto1.is_set());
  EXPECT_FALSE(setAuto2.is_set());
  EXPECT_EQ(MultiWaitableEvent_posix::wait(Entries{setManual.descriptor(), clear.descriptor()}, 0),
            0);
  EXPECT_TRUE(setManual.is_set());
  // setAuto1 was consumed above, so both entries are clear and the zero timeout runs out.
  EXPECT_EQ(MultiWaitableEvent_posix::wait(Entries{clear.descriptor(), setAuto1.descriptor()}, 0),
            -2);
  EXPECT_EQ(MultiWaitableEvent_posix::wait(Entries{}, 0), -2);

  // A plain readable descriptor.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // An entry with a null event is just polled for its descriptor; the result is its position, 1.
  EXPECT_EQ(MultiWaitableEvent_posix::wait(Entries{clear.descriptor(), {nullptr, fds[0]}}, -1), 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(MultiWaitableEventTest, NullDescriptor) {
  const MultiWaitableEvent_posix::descriptor_type empty;
  EXPECT_EQ(empty, MultiWaitableEvent_posix::null_descriptor);
  EXPECT_EQ(MultiWaitableEvent_posix::null_descriptor.event, nullptr);
  EXPECT_EQ(MultiWaitableEvent_posix::null_descriptor.descriptor, -1);
  MultiWaitableEvent_posix event(true, false);
  EXPECT_NE(event.descriptor(), MultiWaitableEvent_posix::null_descriptor);
}

// Global because a signal handler gets no context argument; atomic because it is changed on the
// waiter's thread and read on the test's.
std::atomic<int> g_signals{0};
void countSignal(int) { g_signals.fetch_add(1); }

// Whether the thread is blocked in poll, as the kernel reports its current system call.
bool blockedInPoll(pid_t tid) {
  // The first word of this file is the system call number while the thread is blocked, and the
  // word "running" otherwise, so it is compared as text. A file that can't be read gives an empty
  // word and thus false.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  file >> number;
  return number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
}

template <typename Condition>
void waitUntil(Condition condition) {
  while (!condition()) {
    std::this_thread::yield();
  }
}

TEST(MultiWaitableEventTest, WaitsSurviveSignals) {
  struct sigaction action = {};
  action.sa_handler = &countSignal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  MultiWaitableEvent_posix event(false, false);
  MultiWaitableEvent_posix other(false, false);
  std::atomic<pid_t> tid{0};
  // 1 marks a wait that hasn't returned: with one entry the results can only be 0, -1 or -2.
  std::atomic<int> single{1};
  std::atomic<int> multiple{1};
  std::thread waiter([&] {
    // The path under /proc needs the kernel's thread id, which native_handle doesn't give.
    tid = gettid();
    single = event.wait(-1);
    multiple = MultiWaitableEvent_posix::wait({other.descriptor()}, -1);
  });
  waitUntil([&] { return tid.load() != 0; });
  // Interrupts the waiter's poll and waits until it polls again: a wait that gave up on the
  // interruption would have returned or aborted instead.
  auto interruptPoll = [&] {
    waitUntil([&] { return blockedInPoll(tid); });
    // Read before the signal is sent, so that the wait below sees this signal's handler run and
    // not an earlier one's.
    const int before = g_signals.load();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waitUntil([&] { return g_signals.load() > before; });
    waitUntil([&] { return blockedInPoll(tid); });
  };
  interruptPoll();
  EXPECT_EQ(single, 1);  // still waiting
  event.set();
  // Without this the next interruptPoll could still find the thread in its first poll and signal
  // the wrong wait.
  waitUntil([&] { return single.load() != 1; });
  interruptPoll();
  EXPECT_EQ(multiple, 1);
  other.set();
  waiter.join();
  EXPECT_EQ(single, 0);
  EXPECT_EQ(multiple, 0);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
