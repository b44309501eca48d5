#include "ChildLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ScopedFd.h"

namespace {

// What the child uses, all made in the parent: after fork nothing is allocated.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<std::pair<int, int>> mappings;  // {target, source}, each source above every target
  int highestTarget = -1;
  bool closeUnmapped = false;
  bool resetSignals = false;
  pid_t endWithParent = 0;  // the parent's pid, when the child must end with it
  int exitStatus = 127;  // when execv fails
  int errorPipe = -1;    // write end, close-on-exec: it closes by itself when exec succeeds
  int maxFd = 65535;     // for a kernel without close_range
  const char* failureLogPath = nullptr;
  const std::string* failureLinePrefix = nullptr;
  std::vector<char> failureLine;  // room for the prefix, the digits and the newline
};

// Async-signal-safe decimal formatting.
size_t formatDecimal(int value, char* out) {
  char digits[16];
  size_t n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t length = 0;
  if (value < 0) {
    out[length++] = '-';
  }
  while (n > 0) {
    out[length++] = digits[--n];
  }
  return length;
}

// Closes from..to inclusive (to -1: every descriptor from `from` on).
void closeRange(int from, int to, int maxFd) {
  if (to >= 0 && from > to) {
    return;
  }
  const unsigned last = to < 0 ? ~0u : static_cast<unsigned>(to);
  if (syscall(SYS_close_range, static_cast<unsigned>(from), last, 0u) == 0) {
    return;
  }
  for (int fd = from; fd <= (to < 0 ? maxFd : to); ++fd) {
    (void)::close(fd);
  }
}

bool isTarget(const ChildPlan& plan, int fd) {
  for (const auto& m : plan.mappings) {
    if (m.first == fd) {
      return true;
    }
  }
  return false;
}

void closeUnmappedDescriptors(const ChildPlan& plan) {
  for (int fd = 0; fd <= plan.highestTarget; ++fd) {
    if (!isTarget(plan, fd)) {
      (void)::close(fd);
    }
  }
  const int from = plan.highestTarget + 1;
  if (plan.errorPipe == -1) {
    closeRange(from, -1, plan.maxFd);
    return;
  }
  closeRange(from, plan.errorPipe - 1, plan.maxFd);
  closeRange(plan.errorPipe + 1, -1, plan.maxFd);
}

void defaultSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)sigaction(sig, &dfl, nullptr);
  }
}

// The whole line goes out in one write: in pieces, the parent's own lines could land in the
// middle of it.
void logFailure(ChildPlan& plan, int error) {
  if (plan.failureLogPath == nullptr) {
    return;
  }
  const int log = ::open(plan.failureLogPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log == -1) {
    return;
  }
  char* line = plan.failureLine.data();
  size_t n = plan.failureLinePrefix->size();
  memcpy(line, plan.failureLinePrefix->data(), n);
  n += formatDecimal(error, line + n);
  line[n++] = '\n';
  (void)!::write(log, line, n);
  (void)::close(log);
}

[[noreturn]] void runChild(ChildPlan& plan) {
  bool ok = true;
  for (const auto& m : plan.mappings) {
    ok = ok && ::dup2(m.second, m.first) == m.first;  // the copy is not close-on-exec
  }
  if (ok) {
    if (plan.closeUnmapped) {
      closeUnmappedDescriptors(plan);
    }
    if (plan.resetSignals) {
      defaultSignals();
    }
    // The signal comes when the thread that forked ends; a parent that is gone already (the
    // child then has another) is caught by the second test.
    if (plan.endWithParent != 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        ok = false;
      } else if (::getppid() != plan.endWithParent) {
        errno = ESRCH;
        ok = false;
      }
    }
  }
  if (ok) {
    ::execv(plan.argv[0], plan.argv.data());
  }
  const int error = errno;
  logFailure(plan, error);
  if (plan.errorPipe != -1) {
    (void)!::write(plan.errorPipe, &error, sizeof error);
  }
  // Straight to the kernel, like _exit but without the runtime's exit hooks (a sanitizer's
  // would report the parent's threads, copied into this child, as its own).
  ::syscall(SYS_exit_group, plan.exitStatus);
  ::_exit(plan.exitStatus);
}

// A close-on-exec copy of fd numbered above `floor`, so that no dup2 in the child overwrites
// it before it is copied.
bool copyAbove(int fd, int floor, ScopedFd& copy) {
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, floor + 1));
  return copy.valid();
}

bool openDevNullAbove(int floor, ScopedFd& devNull) {
  ScopedFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!opened.valid()) {
    return false;
  }
  if (opened.get() > floor) {
    devNull = std::move(opened);
    return true;
  }
  return copyAbove(opened.get(), floor, devNull);
}

}  // namespace

ChildLauncher::ChildLauncher(const std::string& program, const std::vector<std::string>& arguments) {
  argvStrings_.reserve(arguments.size() + 1);
  argvStrings_.push_back(program);
  argvStrings_.insert(argvStrings_.end(), arguments.begin(), arguments.end());
}

void ChildLauncher::mapDescriptor(int target, int source) { mappings_.emplace_back(target, source); }

void ChildLauncher::mapToDevNull(int target) { mappings_.emplace_back(target, -1); }

void ChildLauncher::logExecFailure(const std::string& path, const std::string& linePrefix) {
  failureLogPath_ = path;
  failureLinePrefix_ = linePrefix;
}

ChildLauncher::Result ChildLauncher::launch(pid_t& pid, int& error) {
  pid = 0;
  error = 0;
  ChildPlan plan;
  for (std::string& s : argvStrings_) {
    plan.argv.push_back(&s[0]);
  }
  plan.argv.push_back(nullptr);
  for (const auto& m : mappings_) {
    plan.highestTarget = std::max(plan.highestTarget, m.first);
  }
  ScopedFd devNull;
  std::vector<ScopedFd> copies;
  copies.reserve(mappings_.size());
  for (const auto& m : mappings_) {
    int source = m.second;
    if (source == -1) {
      if (!devNull.valid() && !openDevNullAbove(plan.highestTarget, devNull)) {
        error = errno;
        return Result::prepareFailed;
      }
      source = devNull.get();
    } else if (source <= plan.highestTarget) {
      copies.emplace_back();
      if (!copyAbove(source, plan.highestTarget, copies.back())) {
        error = errno;
        return Result::prepareFailed;
      }
      source = copies.back().get();
    }
    plan.mappings.emplace_back(m.first, source);
  }
  ScopedFd errorRead;
  ScopedFd errorWrite;
  if (waitForExec_) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      error = errno;
      return Result::prepareFailed;
    }
    errorRead.reset(ends[0]);
    errorWrite.reset(ends[1]);
    if (errorWrite.get() <= plan.highestTarget) {
      ScopedFd moved;
      if (!copyAbove(errorWrite.get(), plan.highestTarget, moved)) {
        error = errno;
        return Result::prepareFailed;
      }
      errorWrite = std::move(moved);
    }
    plan.errorPipe = errorWrite.get();
  }
  plan.closeUnmapped = closeUnmapped_;
  plan.resetSignals = resetSignals_;
  plan.endWithParent = endWithParent_ ? ::getpid() : 0;
  plan.exitStatus = execFailureStatus_;
  const long openMax = sysconf(_SC_OPEN_MAX);
  plan.maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) - 1 : 65535;
  if (!failureLogPath_.empty()) {
    plan.failureLogPath = failureLogPath_.c_str();
    plan.failureLinePrefix = &failureLinePrefix_;
    plan.failureLine.resize(failureLinePrefix_.size() + 16);
  }
  const pid_t child = fork();
  if (child == -1) {
    error = errno;
    return Result::forkFailed;
  }
  if (child == 0) {
    runChild(plan);
  }
  if (!waitForExec_) {
    pid = child;
    return Result::started;
  }
  // Our copy of the write end must go, or the read below would never see end-of-file.
  errorWrite.reset();
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof execError)) {
    pid = child;
    return Result::started;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  error = execError;
  return Result::execFailed;
}
