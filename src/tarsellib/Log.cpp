#include "Log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Thread_posix.h"

const std::string SRC_ROOT = "SorvinPlugin2/src/";
Log dlog;

namespace {

std::atomic<Log::ClockFunction> g_clock{nullptr};

int readClock(struct timeval* tv) {
  const Log::ClockFunction clock = g_clock.load(std::memory_order_relaxed);
  if (clock != nullptr) {
    return clock(tv);
  }
  return gettimeofday(tv, nullptr);
}

void setFallbackTime(struct tm& localTime, unsigned& milliseconds, char& zoneSign, int& zoneHours,
                     int& zoneMinutes) {
  // Yields a prefix of 01/00/1900 00:00:00.000 with a blank zone sign, so a line without a usable
  // clock is still written and stands out.
  memset(&localTime, 0, sizeof localTime);
  milliseconds = 0;
  zoneSign = ' ';
  zoneHours = 0;
  zoneMinutes = 0;
}

}  // namespace

Log::Log() = default;

Log::~Log() { (void)close(); }

void Log::configure(uint64_t maxSize, int rotationCount) {
  maxSize_ = maxSize;
  rotationCount_ = rotationCount;
}

bool Log::open(const std::string& path) {
  path_ = path;
  return open();
}

bool Log::open() {
  (void)close();
  return openPath();
}

bool Log::open(FILE* stream) {
  (void)close();
  path_.clear();
  if (stream == nullptr) {
    return false;
  }
  fd_ = fileno(stream);
  return true;
}

bool Log::openPath() {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (rotationCount_ < 0) {
    flags |= O_TRUNC;
  }
  owned_.reset(::open(path_.c_str(), flags, 0600));
  fd_ = owned_.get();
  return fd_ != -1;
}

bool Log::close() {
  if (fd_ == -1) {
    return false;
  }
  fd_ = -1;
  // A descriptor taken from a stream still belongs to the stream: closing it here would let a
  // later fclose close whatever file reused the number. owned_ is empty then.
  return owned_.close();
}

bool Log::rotate() {
  (void)close();
  // Works from the oldest down, so no file is overwritten before it has moved: with a count of 3,
  // .2 becomes .3, .1 becomes .2, then the log itself becomes .1. The old .3 is replaced by the
  // rename. A count of 0 or less deletes the log instead.
  for (int i = rotationCount_; i >= 2; --i) {
    std::string from;
    std::string to;
    formattstringA(from, "%s.%d", path_.c_str(), i - 1);
    formattstringA(to, "%s.%d", path_.c_str(), i);
    if (access(from.c_str(), F_OK) == 0) {
      (void)::rename(from.c_str(), to.c_str());
    }
  }
  if (rotationCount_ > 0) {
    std::string first;
    formattstringA(first, "%s.1", path_.c_str());
    (void)::rename(path_.c_str(), first.c_str());
  } else {
    (void)::unlink(path_.c_str());
  }
  return openPath();
}

void Log::rotate_if_needed(int lineLength) {
  // A log attached to a stream has no path to rotate to; rotating would only close it.
  if (fd_ == -1 || maxSize_ == 0 || path_.empty()) {
    return;
  }
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  // -1 means the descriptor cannot seek; at 0 there is nothing to move away, so a line longer than
  // the limit still goes into an empty file.
  if (offset <= 0) {
    return;
  }
  const uint64_t length = lineLength > 0 ? static_cast<uint64_t>(lineLength) : 0;
  // With maxSize_ 1000 and an offset of 950, a 50-byte line still fits and a 51-byte line rotates.
  if (static_cast<uint64_t>(offset) + length > maxSize_) {
    (void)rotate();
  }
}

bool Log::get_time(struct tm& localTime, unsigned& milliseconds, char& zoneSign, int& zoneHours,
                   int& zoneMinutes) {
  struct timeval now;
  if (readClock(&now) != 0 || localtime_r(&now.tv_sec, &localTime) == nullptr) {
    setFallbackTime(localTime, milliseconds, zoneSign, zoneHours, zoneMinutes);
    return false;
  }
  milliseconds = static_cast<unsigned>(now.tv_usec / 1000);
  // A tm_gmtoff of 19800 gives -330 minutes west, so '+', 5 and 30, which linePrefix prints as
  // +530; -12600 gives 210, printed as -330.
  const long minutesWest = -localTime.tm_gmtoff / 60;
  zoneSign = minutesWest > 0 ? '-' : '+';
  const long magnitude = minutesWest < 0 ? -minutesWest : minutesWest;
  zoneHours = static_cast<int>(magnitude / 60);
  zoneMinutes = static_cast<int>(magnitude % 60);
  return true;
}

void Log::setClockForTesting(ClockFunction clock) { g_clock.store(clock); }

std::string Log::linePrefix(const std::string& thread) {
  struct tm t;
  unsigned ms = 0;
  char sign = ' ';
  int zoneHours = 0;
  int zoneMinutes = 0;
  (void)get_time(t, ms, sign, zoneHours, zoneMinutes);
  std::string prefix;
  (void)formattstringA(
      prefix, "[%02u/%02u/%04u %02u:%02u:%02u.%03u %c%u%02u >%s] ",
      static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday),
      static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_hour),
      static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec), ms, sign,
      static_cast<unsigned>(zoneHours), static_cast<unsigned>(zoneMinutes), thread.c_str());
  return prefix;
}

bool Log::writeln(const std::string& text) {
  // Built before the lock is taken, to hold it briefly, so lines of different threads can land
  // slightly out of time order.
  std::string line = linePrefix(Thread_posix::getCurrentThreadName());
  line += text.c_str();  // up to a zero byte, as a printf "%s" takes it
  line += '\n';
  // The descriptor is checked under the lock: another thread's rotation closes and reopens it.
  Synchronized guard(lock_);
  if (fd_ == -1) {
    return false;
  }
  rotate_if_needed(line.size() > INT_MAX ? INT_MAX : static_cast<int>(line.size()));
  // Rotation closes the file and may fail to open the new one.
  if (fd_ == -1) {
    return false;
  }
  // The whole line goes out in one call; a short write is reported as failure and not continued.
  const ssize_t written = ::write(fd_, line.data(), line.size());
  return written >= 0 && static_cast<size_t>(written) == line.size();
}

namespace {

// Empty when the formatting fails: the line is still written, without its message.
__attribute__((format(printf, 1, 0))) std::string formatted(const char* format, va_list args) {
  std::string message;
  (void)formattstringvA(message, format, args);
  return message;
}

}  // namespace

bool Log::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatted(format, args);
  va_end(args);
  return writeln(message);
}

bool Log::mark() { return writeln(std::string(80, '-')); }

namespace {

std::string stripSourceRoot(const char* file) {
  // Not SRC_ROOT itself: a CodeLogger may run during another unit's static initialisation.
  static const char kRoot[] = "SorvinPlugin2/src/";
  const std::string name = file != nullptr ? file : "";
  const size_t at = name.find(kRoot);
  if (at == std::string::npos) {
    return name;
  }
  // sizeof counts the terminating zero, hence the -1: the root has 18 characters, sizeof gives 19.
  return name.substr(at + sizeof kRoot - 1);
}

}  // namespace

CodeLogger::CodeLogger(Log& log, const char* file, const char* function, int line)
    : log_(log), file_(stripSourceRoot(file)), function_(function != nullptr ? function : ""),
      line_(line) {}

std::string CodeLogger::prefix() const {
  std::string text;
  (void)formattstringA(text, "%s, %s (%d): ", file_.c_str(), function_.c_str(), line_);
  return text;
}

void CodeLogger::operator()(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string message = formatted(format, args);
  va_end(args);
  (void)log_.writeln(prefix() + message);
}

void CodeLoggerAbort::operator()(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string message = formatted(format, args);
  va_end(args);
  std::string text;
  (void)formattstringA(text, "%s, function %s, line %d: %s", file_.c_str(), function_.c_str(),
                       line_, message.c_str());
  (void)log_.writeln(text);
  // Repeated on stderr because the log may be closed or unwritable at this point. abort then ends
  // the process, so a caller needs no code for continuing after the failure.
  fprintf(stderr, "%s\n", text.c_str());
  abort();
}
