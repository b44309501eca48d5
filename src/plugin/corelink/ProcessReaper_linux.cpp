#include "ProcessReaper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Log.h"
#include "Mutex_posix.h"

// Children still running at close are reaped when they end, on one plain thread that exists
// only while some are pending (it logs nothing, so it may be stopped during static destruction).

namespace {

struct PendingChild {
  pid_t pid;
  int pidfd;  // readable once the child ends; -1 where the kernel has no pidfd_open
};

struct Reaper {
  Mutex_posix lock;
  std::vector<PendingChild> pending GUARDED_BY(lock);
  bool running GUARDED_BY(lock) = false;   // a thread is serving `pending`
  bool joinable GUARDED_BY(lock) = false;  // `thread` must be joined
  bool stopping GUARDED_BY(lock) = false;
  pthread_t thread{};
  int wakeRead = -1;        // owned by the running thread
  int wakeWrite = -1;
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
    if (c.pidfd != -1) {
      // Through the descriptor: never another process that took over the number.
      siginfo_t info;
      info.si_pid = 0;
      const int rc = waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED | WNOHANG);
      if (rc == 0 && info.si_pid == 0) {
        return false;
      }
    } else {
      int status = 0;
      if (waitpid(c.pid, &status, WNOHANG) == 0) {
        return false;
      }
    }
    if (c.pidfd != -1) {
      ::close(c.pidfd);
    }
    return true;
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
        ::close(r.wakeRead);
        ::close(r.wakeWrite);
        r.wakeRead = r.wakeWrite = -1;
        r.running = false;
        return nullptr;
      }
      fds.assign(1, {r.wakeRead, POLLIN, 0});
      for (const PendingChild& c : r.pending) {
        if (c.pidfd == -1) {
          needTimer = true;
        } else {
          fds.push_back({c.pidfd, POLLIN, 0});
        }
      }
    }
    const int rc = poll(fds.data(), fds.size(), needTimer ? 100 : -1);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      char bytes[64];
      while (::read(fds[0].fd, bytes, sizeof bytes) > 0) {
      }
    }
  }
}

void wake(Reaper& r) REQUIRES(r.lock) {
  if (r.wakeWrite != -1) {
    const char one = 1;
    (void)!::write(r.wakeWrite, &one, 1);
  }
}

// Under the lock, with no thread serving: starts one.
bool startReaperThread(Reaper& r) REQUIRES(r.lock) {
  if (r.joinable) {
    pthread_join(r.thread, nullptr);  // it has left its loop already
    r.joinable = false;
  }
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  r.wakeRead = pipeEnds[0];
  r.wakeWrite = pipeEnds[1];
  if (pthread_create(&r.thread, nullptr, &reaperMain, nullptr) != 0) {
    ::close(r.wakeRead);
    ::close(r.wakeWrite);
    r.wakeRead = r.wakeWrite = -1;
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
  r.pending.push_back({pid, openPidfd(pid)});
  if (r.running) {
    wake(r);
    return;
  }
  if (!startReaperThread(r)) {
    DLOG("Unable to start reaping child process %d.", static_cast<int>(pid));
    const PendingChild c = r.pending.back();
    if (c.pidfd != -1) {
      ::close(c.pidfd);
    }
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
                                           [](const PendingChild& c) { return c.pidfd == -1; }));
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
