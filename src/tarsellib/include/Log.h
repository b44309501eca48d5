// The diagnostic log.
//
// Every log statement is a CodeLogger bound to a Log, the source file, the function and the line,
// then called with a printf format. Use the macros:
//
//   DLOG("Created thread %s.", name.c_str());          // to dlog (plugin.log)
//   TLOG(installLog)("Creating install log: %s", p.c_str());  // to another Log
//   TLOG_ABORT(dlog)("pthread_key_create failed, error %d.", rc);  // logs, prints, aborts
//
// There are no levels. Each line written by Log::writeln reads
//   "[MM/DD/YYYY hh:mm:ss.mmm +HMM >thread] message\n"
// (local time; zone sign '-' west of Greenwich; thread from Thread_posix::getCurrentThreadName),
// and a CodeLogger message is "file, function (line): text" with the file name stripped up to and
// including "SorvinPlugin2/src/".
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "Mutex_posix.h"
#include "ScopedFd.h"
#include "formattstring.h"

struct timeval;

// A log file writer with size-based rotation. Any thread may call writeln, log and mark: one lock
// serialises the size check, the rotation and the single write of each line. configure, open,
// close, rotate and rotate_if_needed take no lock; call them during set-up or from the one thread
// that owns the Log.
class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Rotation happens only when maxSize is above 0. rotationCount: rotated files kept; below 0
  // the file is also truncated on every open.
  void configure(uint64_t maxSize, int rotationCount);
  [[nodiscard]] bool open(const std::string& path);  // append, create 0600
  [[nodiscard]] bool open();                         // reopen the remembered path
  bool open(FILE* stream);                           // takes the stream's descriptor; false if null
  [[nodiscard]] bool close();
  [[nodiscard]] bool rotate();
  void rotate_if_needed(int lineLength);

  // The start of every line writeln writes, "[MM/DD/YYYY hh:mm:ss.mmm +HMM >thread] ", at the
  // current time. Also for lines written without writeln (a child's after fork).
  std::string linePrefix(const std::string& thread);

  // Logging results are informative only: there is nowhere to report a failed log line.
  bool writeln(const std::string& text);
  bool log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool mark();  // a line of 80 '-'

  // Splits the current clock reading into the fields of the line; false (with the fallback
  // values) when the clock or the local time conversion failed.
  [[nodiscard]] bool get_time(struct tm& localTime, unsigned& milliseconds, char& zoneSign,
                              int& zoneHours, int& zoneMinutes);

  // The clock writeln and get_time read (gettimeofday by default). For tests of the fallback.
  using ClockFunction = int (*)(struct timeval*);
  static void setClockForTesting(ClockFunction clock);

 private:
  [[nodiscard]] bool openPath();

  Mutex_posix lock_;
  std::string path_;
  int fd_ = -1;      // the descriptor written to: owned_'s, or a stream's
  ScopedFd owned_;  // empty for a descriptor taken from a stream
  uint64_t maxSize_ = 0;
  int rotationCount_ = -1;
};

extern const std::string SRC_ROOT;  // "SorvinPlugin2/src/"
extern Log dlog;                    // plugin.log

// One log statement bound to a Log, source file, function and line.
class CodeLogger {
 public:
  CodeLogger(Log& log, const char* file, const char* function, int line);
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // "file, function (line): ", what every message of this statement starts with.
  std::string prefix() const;

 protected:
  Log& log_;
  std::string file_;
  std::string function_;
  int line_;
};

// The fatal variant, for system calls that are never expected to fail: logs, prints to stderr
// and aborts.
class CodeLoggerAbort : public CodeLogger {
 public:
  using CodeLogger::CodeLogger;
  [[noreturn]] void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

#define TLOG(logRef) CodeLogger((logRef), __FILE__, __func__, __LINE__)
#define TLOG_ABORT(logRef) CodeLoggerAbort((logRef), __FILE__, __func__, __LINE__)
#define DLOG TLOG(dlog)
