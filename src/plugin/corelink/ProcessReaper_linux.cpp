#include "ProcessReaper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Event_posix.h"
#include "Log.h"
#include "Mutex_posix.h"
#include "ScopedFd.h"

// Children still running at close are reaped when they end, on one plain thread that exists
// only while some are pending (it logs nothing, so it may be stopped during static destruction).

namespace {

struct PendingChild {
  pid_t pid;
  ScopedFd pidfd;  // readable once the child ends; empty where the kernel has no pidfd_open
};

struct Reaper {
  Mutex_posix lock;
  std::vector<PendingChild> pending GUARDED_BY(lock);
  bool running GUARDED_BY(lock) = false;   // a thread is serving `pending`
  bool joinable GUARDED_BY(lock) = false;  // `thread` must be joined
  bool stopping GUARDED_BY(lock) = false;
  pthread_t thread{};
  // Made with the thread and given back by it as it leaves.
  MultiWaitableEvent_posix wake{false, false, MultiWaitableEvent_posix::deferred};
};

Reaper& reaper() {
  static Reaper* instance = new Reaper;  // lives for the process
  return *instance;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Under the lock: drops the children that have ended (or that someone else reaped).
void reapEnded(Reaper& r) REQUIRES(r.lock) {
  auto ended = [](const PendingChild& c) {
    if (c.pidfd.valid()) {
      // Through the descriptor: never another process that took over the number.
      siginfo_t info;
      info.si_pid = 0;
      const int rc = waitid(P_PIDFD, static_cast<id_t>(c.pidfd.get()), &info, WEXITED | WNOHANG);
      if (rc == 0 && info.si_pid == 0) {
        return false;
      }
    } else {
      int status = 0;
      if (waitpid(c.pid, &status, WNOHANG) == 0) {
        return false;
      }
    }
    return true;  // its descriptor goes with it
  };
  r.pending.erase(std::remove_if(r.pending.begin(), r.pending.end(), ended), r.pending.end());
}

void* reaperMain(void*) {
  Reaper& r = reaper();
  std::vector<struct pollfd> fds;
  for (;;) {
    bool needTimer = false;
    {
      Synchronized guard(r.lock);
      reapEnded(r);
      if (r.pending.empty() || r.stopping) {
        r.wake.destroy();
        r.running = false;
        return nullptr;
      }
      fds.assign(1, {r.wake.readFd(), POLLIN, 0});
      for (const PendingChild& c : r.pending) {
        if (!c.pidfd.valid()) {
          needTimer = true;
        } else {
          fds.push_back({c.pidfd.get(), POLLIN, 0});
        }
      }
    }
    const int rc = poll(fds.data(), fds.size(), needTimer ? 100 : -1);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      (void)r.wake.reset();
    }
  }
}

void wake(Reaper& r) REQUIRES(r.lock) {
  if (r.wake.created()) {
    (void)r.wake.set();
  }
}

// Under the lock, with no thread serving: starts one.
bool startReaperThread(Reaper& r) REQUIRES(r.lock) {
  if (r.joinable) {
    pthread_join(r.thread, nullptr);  // it has left its loop already
    r.joinable = false;
  }
  if (!r.wake.create()) {
    return false;
  }
  if (pthread_create(&r.thread, nullptr, &reaperMain, nullptr) != 0) {
    r.wake.destroy();
    return false;
  }
  r.running = true;
  r.joinable = true;
  return true;
}

}  // namespace

namespace process_reaper {

void reapWhenEnded(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != 0) {
    return;  // ended already, or not ours to reap
  }
  Reaper& r = reaper();
  Synchronized guard(r.lock);
  if (r.stopping) {
    return;
  }
  r.pending.push_back({pid, ScopedFd(openPidfd(pid))});
  if (r.running) {
    wake(r);
    return;
  }
  if (!startReaperThread(r)) {
    DLOG("Unable to start reaping child process %d.", static_cast<int>(pid));
    r.pending.pop_back();
  }
}

size_t pendingCount() {
  Reaper& r = reaper();
  Synchronized guard(r.lock);
  return r.pending.size();
}

size_t polledCount() {
  Reaper& r = reaper();
  Synchronized guard(r.lock);
  return static_cast<size_t>(std::count_if(r.pending.begin(), r.pending.end(),
                                           [](const PendingChild& c) { return !c.pidfd.valid(); }));
}

void shutdown() {
  Reaper& r = reaper();
  pthread_t thread{};
  bool join = false;
  {
    Synchronized guard(r.lock);
    r.stopping = true;
    wake(r);
    join = r.joinable;
    thread = r.thread;
    r.joinable = false;
  }
  if (join) {
    pthread_join(thread, nullptr);
  }
}

}  // namespace process_reaper

namespace {
// Unloading the library must not leave the reaper running in unmapped code.
struct ReaperStop {
  ~ReaperStop() { process_reaper::shutdown(); }
} reaperStop;
}  // namespace
