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
#include <new>

#include "ChildLauncher.h"
#include "CoreInstanceConfig.h"
#include "CoreLaunch.h"
#include "ProcessReaper.h"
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

// Every core gets its socket on this number, so every start writes the same core-instance.json:
// a core that reads the file after the next start has rewritten it still finds its own socket.
constexpr int kCoreSocketDescriptor = CoreLaunch::kSocketDescriptor;

constexpr int kSocketBuffer = 1 << 20;

// Cores of this process started and not yet closed. While one runs, python-debug.log is
// appended to rather than emptied under it.
std::atomic<int> g_liveCores{0};

// The core's standard output and error: python-debug.log, created fresh at a start unless
// another core of this process still writes it.
ScopedFd openDebugLog() {
  std::string pluginDirectory;
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  std::string path;
  osutil::concatPath(pluginDirectory, "python-debug.log", path);
  const int fresh = g_liveCores.load() == 0 ? O_TRUNC : 0;
  return ScopedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | fresh, 0644));
}

std::string pluginLogPath() {
  std::string pluginDirectory;
  (void)tarsel_paths::getPluginDirectory(pluginDirectory);
  std::string path;
  osutil::concatPath(pluginDirectory, "plugin.log", path);
  return path;
}

}  // namespace

ProcessStream_posix::ProcessStream_posix(MultiWaitableEvent_posix& event)
    : event_(event), blocks_(new (std::nothrow) BlockCache) {
  event_.onSet(&ProcessStream_posix::interruptRead, this);
}

ProcessStream_posix::~ProcessStream_posix() {
  event_.onSet(nullptr, nullptr);
  (void)close();
}

void ProcessStream_posix::interruptRead(void* context) {
  auto* self = static_cast<ProcessStream_posix*>(context);
  // Both in one order with the reader's store of its socket and its look at the flag: a read
  // that begins on a socket stored after this look at fd_ sees the flag instead.
  self->interrupted_.store(true);
  const int fd = self->fd_.load();
  if (fd != -1) {
    // A blocked read returns (end-of-file from now on, after what is still buffered); the
    // core's writes fail from now on, as they would once the socket is closed.
    (void)::shutdown(fd, SHUT_RD);
  }
}

void ProcessStream_posix::setSpareRoom(std::shared_ptr<BlockCache::Room> room) {
  spareRoom_ = std::move(room);
  if (blocks_ != nullptr) blocks_->drop();
  blocks_.reset(new (std::nothrow) BlockCache(spareRoom_));
}

void ProcessStream_posix::adoptSocketForTesting(int socket) {
  interrupted_ = false;
  fd_ = socket;
  aheadStart_ = aheadEnd_ = 0;
}

bool ProcessStream_posix::startProcess(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       const std::string& configPath,
                                       CoreInstanceConfig& config, int directoryLock) {
  launchFailed_ = false;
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
  // Bigger send buffers than the default: a big message goes out in fewer wake-ups. The kernel
  // caps the size (net.core.wmem_max); a refusal only leaves the default.
  for (const int end : {pluginEnd.get(), coreEnd.get()}) {
    const int size = kSocketBuffer;
    (void)setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  std::string number;
  formattstringA(number, "%d", kCoreSocketDescriptor);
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
  launcher.mapDescriptor(kCoreSocketDescriptor, coreEnd.get());
  if (directoryLock >= 0) {
    launcher.mapDescriptor(CoreLaunch::kDirectoryLockDescriptor, directoryLock);
  }
  launcher.logExecFailure(pluginLogPath(), execFailedLinePrefix(__LINE__));
  launcher.execFailureStatus(1);
  pid_t child = 0;
  int error = 0;
  if (launcher.launch(child, error) != ChildLauncher::Result::started) {
    DLOG("Unable to fork child process, errno %d.", error);
    launchFailed_ = true;
    return false;
  }
  fd_ = pluginEnd.release();
  pid_ = child;
  aheadStart_ = aheadEnd_ = 0;
  ++g_liveCores;
  DLOG("Child process pid: %u", static_cast<unsigned>(pid_));
  DLOG("startProcess returning true");
  return true;
}

bool ProcessStream_posix::frameBuffered() const {
  const size_t have = aheadEnd_ - aheadStart_;
  if (have < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(readAhead_.data() + aheadStart_);
  const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  return have - 4 >= length;
}

size_t ProcessStream_posix::takeReadAhead(char* at, size_t wanted) {
  const size_t n = std::min(wanted, aheadEnd_ - aheadStart_);
  memcpy(at, readAhead_.data() + aheadStart_, n);
  aheadStart_ += n;
  return n;
}

bool ProcessStream_posix::readBytes(void* buffer, int length) {
  char* at = static_cast<char*>(buffer);
  size_t missing = length > 0 ? static_cast<size_t>(length) : 0;
  if (missing == 0) {
    return true;
  }
  if (readAhead_.size() != kReadAhead) {
    readAhead_.resize(kReadAhead);
  }
  bool hungUp = false;  // the end was reported by the wait: it needs no line of its own
  for (;;) {
    // Checked before every read without a system call: a flooding core keeps the socket
    // readable, and shutdown must still win.
    if (event_.is_set() || interrupted_.load()) {
      return false;
    }
    const size_t taken = takeReadAhead(at, missing);
    at += taken;
    missing -= taken;
    if (missing == 0) {
      return true;
    }
    // One blocking read, as a plain reader does: it takes what has come or waits for it, in
    // one system call. Shutdown interrupts it (interruptRead). What is small goes through the
    // read-ahead buffer (the next frame's header often comes with this one), what is big
    // straight to the caller.
    const bool direct = missing >= kReadAhead;
    const ssize_t n = direct ? ::recv(fd_, at, missing, 0)
                             : ::recv(fd_, readAhead_.data(), kReadAhead, 0);
    if (n > 0) {
      if (direct) {
        at += n;
        missing -= static_cast<size_t>(n);
      } else {
        aheadStart_ = 0;
        aheadEnd_ = static_cast<size_t>(n);
      }
      continue;
    }
    if (n == 0) {
      // After an interrupted read the end is the shutdown's, not the core's.
      if (!hungUp && !event_.is_set() && !interrupted_.load()) {
        DLOG("Read EOF.");
      }
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (!hungUp && !event_.is_set() && !interrupted_.load()) {
        DLOG("Read returned unexpected value %d.", static_cast<int>(n));
      }
      return false;
    }
    if (!waitReadable(hungUp)) {
      return false;
    }
  }
}

bool ProcessStream_posix::waitReadable(bool& hungUp) {
  // The shutdown event last: the wait reports the last ready entry, so shutdown wins.
  if (readWaits_.size() != 2 || readWaits_[0].descriptor != fd_ ||
      readWaits_[1].descriptor != event_.readFd()) {
    readWaits_ = {{nullptr, fd_}, {&event_, event_.readFd()}};
  }
  const int which = MultiWaitableEvent_posix::wait(readWaits_, -1);
  // A hang-up (-1) comes with the bytes the core wrote before it ended: the next read takes
  // them, then sees end-of-file.
  hungUp = which == -1;
  return which == 0 || (which == -1 && !event_.is_set());
}

bool ProcessStream_posix::waitWritable() {
  for (;;) {
    struct pollfd fds[2] = {{event_.readFd(), POLLIN, 0}, {fd_, POLLOUT, 0}};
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
  return sendParts(parts, count, true);
}

int ProcessStream_posix::writePartsNow(struct iovec* parts, int count) {
  return sendParts(parts, count, false);
}

int ProcessStream_posix::writePartsWithin(struct iovec* parts, int count, int milliseconds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int done = sendParts(parts, count, false);
    if (done == count || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return done;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsed >= milliseconds) {
      return done;
    }
    struct pollfd writable = {fd_, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(milliseconds - elapsed));
    if (ready < 0 && errno != EINTR) {
      return done;
    }
    if (ready == 0 || (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return done;
    }
  }
}

int ProcessStream_posix::sendParts(struct iovec* parts, int count, bool waitWhenFull) {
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
    if (!waitWhenFull) {
      return done;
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
  // Messages of this link still with the page free their blocks from now on.
  if (blocks_ != nullptr) blocks_->drop();
  blocks_.reset(new (std::nothrow) BlockCache(spareRoom_));
  bool result = true;
  ScopedFd socket(fd_.exchange(-1));
  interrupted_ = false;  // the next link's reads are its own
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
    --g_liveCores;
  }
  DLOG("Return.");
  return result;
}
