#include "ProcessStream_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ChildLauncher.h"
#include "CoreInstanceConfig.h"
#include "Log.h"
#include "Mutex_posix.h"
#include "ScopedFd.h"
#include "Thread_posix.h"
#include "formattstring.h"
#include "osutil.h"
#include "posix_io.h"
#include "tarsel_paths.h"

namespace {

// The child's thread name: "Child" when forked from a Thread_posix thread (the receive thread).
std::string childThreadName() {
  const bool ours = Thread_posix::tlsKeyExists.load() &&
                    pthread_getspecific(Thread_posix::tlsKey) != nullptr;
  return ours ? "Child" : Thread_posix::getCurrentThreadName();
}

// The line this file's DLOG in startProcess would write, up to the errno digits the child adds.
std::string execFailedLinePrefix(int line) {
  return dlog.linePrefix(childThreadName()) +
         CodeLogger(dlog, __FILE__, "startProcess", line).prefix() + "execv failed, errno ";
}

// The core's standard output and error: python-debug.log, created fresh at each start.
ScopedFd openDebugLog() {
  std::string pluginDirectory;
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  std::string path;
  osutil::concatPath(pluginDirectory, "python-debug.log", path);
  return ScopedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
}

std::string pluginLogPath() {
  std::string pluginDirectory;
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  std::string path;
  osutil::concatPath(pluginDirectory, "plugin.log", path);
  return path;
}

}  // namespace

ProcessStream_posix::ProcessStream_posix(MultiWaitableEvent_posix& event) : event_(event) {}

ProcessStream_posix::~ProcessStream_posix() { (void)close(); }

void ProcessStream_posix::adoptSocketForTesting(int socket) { fd_ = socket; }

bool ProcessStream_posix::startProcess(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       const std::string& configPath,
                                       CoreInstanceConfig& config) {
  int ends[2];
  // Both ends close-on-exec, so a core started by another link never holds this link's socket
  // (it would keep the core from seeing end-of-file). The launcher clears the flag on the
  // child's copy of its end. Broken pipes: every send passes MSG_NOSIGNAL (Linux has no
  // per-socket option).
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  // A browser started without standard output or error hands out 1 or 2 for new descriptors;
  // neither end may be one of those: the child points them at python-debug.log, and whoever
  // reopens the browser's standard output would take the plug-in's end.
  ScopedFd pluginEnd(posix_io::aboveStandard(ends[0]));
  ScopedFd coreEnd(posix_io::aboveStandard(ends[1]));
  if (!pluginEnd.valid() || !coreEnd.valid()) {
    return false;
  }
  std::string number;
  formattstringA(number, "%d", coreEnd.get());
  config.add("ui_connection", number);
  if (!config.save(configPath)) {
    return false;
  }
  ChildLauncher launcher(program, arguments);
  const ScopedFd debugLog = openDebugLog();
  if (debugLog.valid()) {
    launcher.mapDescriptor(1, debugLog.get());
    launcher.mapDescriptor(2, debugLog.get());
  }
  launcher.mapDescriptor(coreEnd.get(), coreEnd.get());
  launcher.logExecFailure(pluginLogPath(), execFailedLinePrefix(__LINE__));
  launcher.execFailureStatus(1);
  pid_t child = 0;
  int error = 0;
  if (launcher.launch(child, error) != ChildLauncher::Result::started) {
    DLOG("Unable to fork child process, errno %d.", error);
    return false;
  }
  fd_ = pluginEnd.release();
  pid_ = child;
  DLOG("Child process pid: %u", static_cast<unsigned>(pid_));
  DLOG("startProcess returning true");
  return true;
}

bool ProcessStream_posix::readBytes(void* buffer, int length) {
  char* at = static_cast<char*>(buffer);
  int missing = length;
  if (missing <= 0) {
    return true;
  }
  if (readWaits_.size() != 2 || readWaits_[1].descriptor != fd_) {
    readWaits_ = {{&event_, event_.readFd}, {nullptr, fd_}};
  }
  while (missing > 0) {
    const int which = MultiWaitableEvent_posix::wait(readWaits_, -1);
    ssize_t n = 0;
    if (which == 1) {
      n = ::read(fd_, at, static_cast<size_t>(missing));
    } else if (which == -1 && !event_.is_set()) {
      // A hang-up is reported together with the bytes the core wrote before it ended: read
      // them rather than lose its last messages.
      n = ::recv(fd_, at, static_cast<size_t>(missing), MSG_DONTWAIT);
      if (n <= 0) {
        return false;
      }
    } else {
      return false;
    }
    if (n == 0) {
      DLOG("Read EOF.");
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DLOG("Read returned unexpected value %d.", static_cast<int>(n));
      return false;
    }
    at += n;
    missing -= static_cast<int>(n);
  }
  return true;
}

bool ProcessStream_posix::waitWritable() {
  for (;;) {
    struct pollfd fds[2] = {{event_.readFd, POLLIN, 0}, {fd_, POLLOUT, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      DLOG("Waiting to write failed, errno %d.", errno);
      return false;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      DLOG("Write given up because the connection is shutting down.");
      return false;
    }
    if (fds[1].revents != 0) {
      return true;  // writable, or an error the next send reports
    }
  }
}

bool ProcessStream_posix::writeBytes(const void* buffer, int length) {
  struct iovec part = {const_cast<void*>(buffer), length > 0 ? static_cast<size_t>(length) : 0};
  return writeParts(&part, 1) == 1;
}

int ProcessStream_posix::writeParts(struct iovec* parts, int count) {
  int done = 0;
  for (;;) {
    while (done < count && parts[done].iov_len == 0) {
      ++done;
    }
    if (done == count) {
      return count;
    }
    struct msghdr message = {};
    message.msg_iov = parts + done;
    message.msg_iovlen = static_cast<size_t>(count - done);
    // Never blocks in send: a core that stops reading must not keep close waiting for ever.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      size_t sent = static_cast<size_t>(n);
      for (int i = done; i < count && sent > 0; ++i) {
        const size_t taken = std::min(sent, parts[i].iov_len);
        parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + taken;
        parts[i].iov_len -= taken;
        sent -= taken;
      }
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable()) {
        return done;
      }
      continue;
    }
    if (errno == EPIPE) {
      DLOG("Write failed, broken pipe.");
    } else {
      DLOG("Write failed, errno %d.", errno);
    }
    return done;
  }
}

bool ProcessStream_posix::close() {
  DLOG("Enter.");
  bool result = true;
  ScopedFd socket(fd_.exchange(-1));
  if (socket.valid()) {
    result = socket.close();
  }
  if (pid_ != 0) {
    int status = 0;
    const pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc != pid_) {
      DLOG("waitpid returned unexpected value: %d", static_cast<int>(rc));
    }
    if (rc == 0) {
      // Still running: it ends on the end-of-file just caused; reap it then.
      process_reaper::reapWhenEnded(pid_);
    }
    pid_ = 0;
  }
  DLOG("Return.");
  return result;
}

// ---- reaper ----------------------------------------------------------------------------------
//
// Children still running at close are reaped when they end, on one plain thread that exists
// only while some are pending (it logs nothing, so it may be stopped during static destruction).

namespace {

struct PendingChild {
  pid_t pid;
  int pidfd;  // readable once the child ends; -1 where the kernel has no pidfd_open
};

struct Reaper {
  Mutex_posix lock;
  std::vector<PendingChild> pending;
  bool running = false;     // a thread is serving `pending`
  bool joinable = false;    // `thread` must be joined
  bool stopping = false;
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
void reapEnded(Reaper& r) {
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

void wake(Reaper& r) {
  if (r.wakeWrite != -1) {
    const char one = 1;
    (void)!::write(r.wakeWrite, &one, 1);
  }
}

// Under the lock, with no thread serving: starts one.
bool startReaperThread(Reaper& r) {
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
