#include "Event_posix.h"

#include <alloca.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "Log.h"

// ---- Event_posix ----------------------------------------------------------------------------

Event_posix::Event_posix(bool manualReset, bool initiallySet) {
  // An event without its mutex could never be waited on; treat it like the other failures.
  if (!mutex_.initialised) {
    TLOG_ABORT(dlog)("pthread_mutex_init failed, error %d.", mutex_.initError);
  }
  manualReset_ = manualReset;
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) {
    TLOG_ABORT(dlog)("pthread_condattr_init failed, error %d.", rc);
  }
  rc = pthread_cond_init(&cond_, &attr);
  if (rc != 0) {
    TLOG_ABORT(dlog)("pthread_cond_init failed, error %d.", rc);
  }
  rc = pthread_condattr_destroy(&attr);
  if (rc != 0) {
    TLOG_ABORT(dlog)("pthread_condattr_destroy failed, error %d.", rc);
  }
  state_.store(initiallySet);
}

// Every failure in the constructor aborts, so the condition variable exists here.
Event_posix::~Event_posix() {
  const int rc = pthread_cond_destroy(&cond_);
  if (rc != 0) {
    TLOG_ABORT(dlog)("pthread_cond_destroy failed, error %d.", rc);
  }
}

bool Event_posix::set() {
  // Setting an event twice before a wait counts once, so this case needs neither lock nor signal.
  if (state_.load()) {
    return true;
  }
  Synchronized guard(mutex_);
  // Checked again because another thread may have set it since. Storing under the mutex means a
  // waiter either sees the flag or is already asleep when the signal comes; otherwise the wake-up
  // could be lost.
  if (!state_.load()) {
    state_.store(true);
    // A manual-reset event stays set and must free all waiters; an auto-reset one is consumed by a
    // single waiter, so waking one is enough.
    if (manualReset_) {
      const int rc = pthread_cond_broadcast(&cond_);
      if (rc != 0) {
        TLOG_ABORT(dlog)("pthread_cond_broadcast failed, error %d.", rc);
      }
    } else {
      const int rc = pthread_cond_signal(&cond_);
      if (rc != 0) {
        TLOG_ABORT(dlog)("pthread_cond_signal failed, error %d.", rc);
      }
    }
  }
  return true;
}

bool Event_posix::reset() {
  if (!state_.load()) {
    return true;
  }
  Synchronized guard(mutex_);
  state_.store(false);
  return true;
}

int Event_posix::wait(int timeoutMs) {
  struct timespec deadline = {0, 0};
  if (timeoutMs != -1) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The condition variable has the default realtime clock, so the deadline is wall-clock time
    // too. At 10.250 s with timeoutMs 1800, ms is 12050, giving tv_sec 12 and tv_nsec 50000000.
    const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000 + timeoutMs;
    deadline.tv_sec = static_cast<time_t>(ms / 1000);
    deadline.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    if (deadline.tv_nsec < 0) {  // a deadline before the epoch cannot come from a sane clock
      deadline.tv_sec = 0;
      deadline.tv_nsec = 0;
    }
  }
  Synchronized guard(mutex_);
  // Loops because a wake-up may be spurious or another waiter may have consumed the event. The
  // deadline is absolute, so extra rounds do not prolong the wait.
  for (;;) {
    if (state_.load()) {
      if (!manualReset_) {
        state_.store(false);
      }
      return 0;
    }
    if (timeoutMs != -1) {
      const int rc = pthread_cond_timedwait(&cond_, &mutex_.mutex, &deadline);
      if (rc == ETIMEDOUT) {
        return -2;
      }
      if (rc != 0) {
        TLOG_ABORT(dlog)("pthread_cond_timedwait failed, error %d.", rc);
      }
    } else {
      const int rc = pthread_cond_wait(&cond_, &mutex_.mutex);
      if (rc != 0) {
        TLOG_ABORT(dlog)("pthread_cond_wait failed, error %d.", rc);
      }
    }
  }
}

// ---- MultiWaitableEvent_posix ---------------------------------------------------------------

const MultiWaitableEvent_posix::descriptor_type MultiWaitableEvent_posix::null_descriptor;

namespace {

// poll, retried when a signal interrupts it. Returns poll's result; errno is kept.
int pollRetrying(struct pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    const int rc = poll(fds, count, timeoutMs);
    if (rc != -1 || errno != EINTR) {
      return rc;
    }
  }
}

}  // namespace

MultiWaitableEvent_posix::MultiWaitableEvent_posix(bool manualReset, bool initiallySet)
    : manualReset_(manualReset), initiallySet_(initiallySet) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    TLOG_ABORT(dlog)("call to pipe() failed, errno %d.", errno);
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  if (initiallySet) {
    (void)set();
  }
}

// Opens no pipe, so that a failure can be reported: create() returns false where the other
// constructor aborts. create() also applies initiallySet_.
MultiWaitableEvent_posix::MultiWaitableEvent_posix(bool manualReset, bool initiallySet, Deferred)
    : manualReset_(manualReset), initiallySet_(initiallySet) {}

MultiWaitableEvent_posix::~MultiWaitableEvent_posix() { destroy(); }

bool MultiWaitableEvent_posix::create() {
  if (read_.valid()) {
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    DLOG("Unable to create an event, errno %d.", errno);
    return false;
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  if (initiallySet_) {
    (void)set();
  }
  return true;
}

void MultiWaitableEvent_posix::destroy() {
  read_.reset();
  write_.reset();
  state_.store(false);
}

// The state is kept beside the pipe, changed only under the mutex together with the pipe's one
// byte: testing costs no system call and setting a set event none either.
bool MultiWaitableEvent_posix::is_set() { return state_.load(std::memory_order_acquire); }

void MultiWaitableEvent_posix::drain_pipe() {
  for (;;) {
    char byte;
    const ssize_t n = read(read_.get(), &byte, 1);
    if (n == 1) {
      state_.store(false, std::memory_order_release);
      return;
    }
    if (n == -1) {
      if (errno == EINTR) {
        continue;
      }
      TLOG_ABORT(dlog)("read of synchronization pipe failed, error %d.", errno);
    }
    TLOG_ABORT(dlog)("read of synchonization pipe returned unexpected value %d.",
                     static_cast<int>(n));
  }
}

bool MultiWaitableEvent_posix::set() {
  if (!read_.valid()) {
    return false;
  }
  if (is_set()) {
    return true;
  }
  bool setHere = false;
  {
    Synchronized guard(mutex_);
    if (!is_set()) {
      const char one = 1;
      const ssize_t n = write(write_.get(), &one, 1);
      if (n != 1) {
        TLOG_ABORT(dlog)("write to synchronization pipe failed, error %d.", errno);
      }
      state_.store(true, std::memory_order_release);
      setHere = true;
    }
  }
  if (setHere && hook_ != nullptr) {
    hook_(hookContext_);
  }
  return true;
}

bool MultiWaitableEvent_posix::reset() {
  if (!read_.valid()) {
    return false;
  }
  if (!is_set()) {
    return true;
  }
  Synchronized guard(mutex_);
  if (is_set()) {
    drain_pipe();
  }
  return true;
}

bool MultiWaitableEvent_posix::should_wake() {
  if (manualReset_) {
    return true;
  }
  // Several threads can see the same byte in poll. The first to get here drains it; the others
  // find the pipe empty, return false and poll again.
  Synchronized guard(mutex_);
  if (is_set()) {
    drain_pipe();
    return true;
  }
  return false;
}

int MultiWaitableEvent_posix::wait(int timeoutMs) {
  for (;;) {
    struct pollfd p = {read_.get(), POLLIN, 0};
    const int rc = pollRetrying(&p, 1, timeoutMs);
    if (rc == 0) {
      return -2;
    }
    if (rc == -1) {
      TLOG_ABORT(dlog)("poll() call failed, error %d.", errno);
    }
    if (rc != 1) {
      TLOG_ABORT(dlog)("poll() returned an unexpected result, %d.", rc);
    }
    if (should_wake()) {
      return 0;
    }
  }
}

int MultiWaitableEvent_posix::wait(const std::vector<descriptor_type>& entries, int timeoutMs) {
  // The spare element keeps the size above zero for an empty list. The array is made outside the
  // loop because alloca memory is freed only on return, so each round would use more stack.
  const size_t count = entries.size();
  // On the stack: the wait allocates nothing on the heap.
  struct pollfd* fds = static_cast<struct pollfd*>(alloca(sizeof(struct pollfd) * (count + 1)));
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      fds[i].fd = entries[i].descriptor;
      fds[i].events = POLLIN;
      fds[i].revents = 0;
    }
    const int rc = pollRetrying(fds, count, timeoutMs);
    if (rc == 0) {
      return -2;
    }
    if (rc == -1) {
      TLOG_ABORT(dlog)("poll() call failed, error %d.", errno);
    }
    if (rc < 1) {
      TLOG_ABORT(dlog)("poll() returned an unexpected result, %d.", rc);
    }
    int result = -1;
    for (size_t i = 0; i < count; ++i) {
      const short revents = fds[i].revents;
      if ((revents & (POLLERR | POLLHUP)) != 0) {
        return result;
      }
      if ((revents & POLLIN) != 0) {
        // A null event marks a plain descriptor: being readable is enough, and its data is left
        // unread.
        MultiWaitableEvent_posix* event = entries[i].event;
        if (event == nullptr || event->should_wake()) {
          result = static_cast<int>(i);
        }
      } else if (revents != 0) {
        return result;
      }
    }
    // Still -1 when other threads consumed each ready event first, so another round of poll
    // follows.
    if (result != -1) {
      return result;
    }
  }
}
