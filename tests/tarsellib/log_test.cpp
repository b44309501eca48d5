/*
 * Checks the diagnostic log: the prefix of each line, opening and closing, rotation by size, and
 * the helpers that add the source position or abort. Tests configure a Log, open it on a file in a
 * temporary directory, write, and then read the file back, mostly through messages(), which leaves
 * the bare message texts. A replaceable clock and a fixed TZ make the time prefix predictable.
 * configure takes the size limit and then the rotation count, and it has to come before open where
 * the count matters, because a negative count empties the file on opening.
 */
#include "Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cwchar>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "Thread_posix.h"
#include "osutil.h"
#include "test_support.h"

using tarsel_test::messages;
using testsupport::readFile;
using testsupport::readFileIfAny;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// 2023-11-14 22:13:20.123456 UTC.
int fixedClock(struct timeval* tv) {
  // The message prefix shows milliseconds, so 123456 microseconds appear as .123, with the rest
  // cut off.
  tv->tv_sec = 1700000000;
  tv->tv_usec = 123456;
  return 0;
}
int failingClock(struct timeval*) { return -1; }
// A time no broken-down year can hold: the local time conversion fails.
int unconvertibleClock(struct timeval* tv) {
  tv->tv_sec = LLONG_MAX;
  tv->tv_usec = 999999;
  return 0;
}

// The clock is shared by all Log objects. The destructor sets null instead of the clock that was
// there before, so these guards can't be nested: the inner one's end would also take away the
// outer one's clock.
class ScopedClock {
 public:
  explicit ScopedClock(Log::ClockFunction clock) { Log::setClockForTesting(clock); }
  ~ScopedClock() { Log::setClockForTesting(nullptr); }
};

class LogTest : public ::testing::Test {
 protected:
  std::string logPath() const { return dir_ / "test.log"; }
  // "<missing>" keeps a file that was not created apart from one that is empty.
  std::string contents(const std::string& suffix = "") const {
    return readFileIfAny(logPath() + suffix).value_or("<missing>");
  }
  TempDir dir_;
  // Gives each test UTC unless it sets a zone of its own, so results don't depend on the machine's
  // setting.
  ScopedEnv tz_{"TZ", std::string("UTC0")};
};

// POSIX zone texts count hours west of Greenwich as positive, while the log shows the offset from
// UTC, so the signs are opposite: EST5 becomes -500. IST-5:30 adds 5:30 to 22:13, which gives
// 03:43 on the next day.
TEST_F(LogTest, LineHasDateZoneThreadAndMessage) {
  struct Case {
    const char* tz;
    const char* expectedPrefix;
  } const cases[] = {
      {"EST5", "[11/14/2023 17:13:20.123 -500 >"},      // W = 300
      {"IST-5:30", "[11/15/2023 03:43:20.123 +530 >"},  // W = -330
      {"CET-1", "[11/14/2023 23:13:20.123 +100 >"},     // W = -60
      {"UTC0", "[11/14/2023 22:13:20.123 +000 >"},      // W = 0
      {"NST3:30", "[11/14/2023 18:43:20.123 -330 >"},   // W = 210
  };
  ScopedClock clock(&fixedClock);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " TZ=" << cases[i].tz);
    ScopedEnv tz("TZ", std::string(cases[i].tz));
    // A new Log has the default count of -1 and so empties the file on opening. Without that,
    // contents() would still hold the line of the case before.
    Log log;
    ASSERT_TRUE(log.open(logPath()));
    ASSERT_TRUE(log.writeln("hello"));
    const std::string expected = std::string(cases[i].expectedPrefix) +
                                 Thread_posix::getCurrentThreadName() + "] hello\n";
    EXPECT_EQ(contents(), expected);
  }
}

TEST_F(LogTest, GetTimeSplitsTheClockReading) {
  ScopedClock clock(&fixedClock);
  ScopedEnv tz("TZ", std::string("IST-5:30"));
  Log log;
  struct tm t;
  unsigned ms = 0;
  char sign = 0;
  int hours = -1;
  int minutes = -1;
  // The offset comes back as a sign and two magnitudes, so half-hour zones need no arithmetic from
  // the caller: +, 5 and 30.
  ASSERT_TRUE(log.get_time(t, ms, sign, hours, minutes));
  EXPECT_EQ(t.tm_year + 1900, 2023);
  EXPECT_EQ(t.tm_hour, 3);
  EXPECT_EQ(ms, 123u);
  EXPECT_EQ(sign, '+');
  EXPECT_EQ(hours, 5);
  EXPECT_EQ(minutes, 30);
}

TEST_F(LogTest, FailedClockOrConversionGivesFallbackPrefix) {
  const Log::ClockFunction clocks[] = {&failingClock, &unconvertibleClock};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "clock " << i);
    ScopedClock clock(clocks[i]);
    Log log;
    ASSERT_TRUE(log.open(logPath()));
    ASSERT_TRUE(log.writeln("x"));
    // The fallback is an all-zero time put through the usual format: month 0 prints as 01, year 0
    // as 1900, and the blank sign makes the second space before 000. The line is still written.
    EXPECT_EQ(contents(), "[01/00/1900 00:00:00.000  000 >" +
                              Thread_posix::getCurrentThreadName() + "] x\n");
    struct tm t;
    // The starting 7s show that a failed get_time sets its outputs to zero instead of leaving them
    // alone.
    unsigned ms = 7;
    char sign = 0;
    int hours = 7;
    int minutes = 7;
    EXPECT_FALSE(log.get_time(t, ms, sign, hours, minutes));
    EXPECT_EQ(sign, ' ');
    EXPECT_EQ(ms + hours + minutes + t.tm_year + t.tm_mon + t.tm_mday + t.tm_sec, 0);
  }
}

TEST_F(LogTest, MainThreadNameIsItsIdentityInLowercaseHex) {
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  ASSERT_TRUE(log.writeln("m"));
  EXPECT_TRUE(std::regex_search(contents(), std::regex(" >0x[0-9a-f]+\\] m\n$"))) << contents();
}

TEST_F(LogTest, MessageEndsAtFirstNul) {
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  // The explicit length 5 keeps the NUL and "cd" in the string. Without it the literal would
  // already end at "ab", and the test would show nothing.
  ASSERT_TRUE(log.writeln(std::string("ab\0cd", 5)));
  EXPECT_EQ(messages(contents()), std::vector<std::string>{"ab"});
}

TEST_F(LogTest, MarkWritesEightyDashes) {
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  ASSERT_TRUE(log.mark());
  EXPECT_EQ(messages(contents()), std::vector<std::string>{std::string(80, '-')});
}

TEST_F(LogTest, ClosedLogWritesNothingAndCreatesNoFile) {
  // A log can be without a file in three ways, never opened, failed to open, or closed, and all of
  // them must refuse to write. Opening doesn't create a missing directory either.
  Log never;
  EXPECT_FALSE(never.writeln("a"));
  EXPECT_FALSE(never.log("%s", "b"));
  EXPECT_FALSE(never.mark());
  EXPECT_FALSE(never.close());

  Log failed;
  EXPECT_FALSE(failed.open(dir_ / "missing-dir/x.log"));
  EXPECT_FALSE(failed.writeln("a"));
  EXPECT_FALSE(osutil::pathExists(dir_ / "missing-dir"));

  Log closed;
  ASSERT_TRUE(closed.open(logPath()));
  ASSERT_TRUE(closed.close());
  EXPECT_FALSE(closed.writeln("after close"));
  // Empty but not missing: open created the file, and the write after close added nothing to it.
  EXPECT_EQ(contents(), "");
}

TEST_F(LogTest, OpenCreatesOwnerOnlyFileAndReopensRememberedPath) {
  // With a umask of 0 the 0600 can come only from the log's own open call. The old mask is put
  // back before the assertion, which would otherwise leave the test with it still changed.
  const mode_t old = umask(0);
  Log log;
  const bool opened = log.open(logPath());
  umask(old);
  ASSERT_TRUE(opened);
  struct stat st;
  ASSERT_EQ(stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log.configure(0, 5);  // no truncation on open
  ASSERT_TRUE(log.writeln("one"));
  // open without a path uses the remembered one. The count set to 5 above keeps it from emptying
  // the file, so "one" survives.
  ASSERT_TRUE(log.open());
  ASSERT_TRUE(log.writeln("two"));
  EXPECT_EQ(messages(contents()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogTest, NegativeRotationCountTruncatesOnOpen) {
  ASSERT_TRUE(writeFile(logPath(), "old contents\n"));
  Log log;  // default count -1
  ASSERT_TRUE(log.open(logPath()));
  EXPECT_EQ(contents(), "");
}

// Before: the log holds "L" (over the limit) and .1 to .4 hold "r1".."r4". The first line after
// the open is appended without rotating; the second rotates first.
TEST_F(LogTest, RotationKeepsCountFiles) {
  struct Case {
    int count;
    std::map<std::string, std::string> after;  // suffix -> contents ("" key: the log itself)
  } const cases[] = {
      {-1, {{"", "2"}, {".1", "r1"}, {".2", "r2"}, {".3", "r3"}, {".4", "r4"}}},
      {0, {{"", "2"}, {".1", "r1"}, {".2", "r2"}, {".3", "r3"}, {".4", "r4"}}},
      {1, {{"", "2"}, {".1", "L1"}, {".2", "r2"}, {".3", "r3"}, {".4", "r4"}}},
      {5, {{"", "2"}, {".1", "L1"}, {".2", "r1"}, {".3", "r2"}, {".4", "r3"}, {".5", "r4"}}},
  };
  // Count -1 empties the log on opening, while 0 keeps it until the second line's rotation throws
  // it away; neither touches the numbered files. Count 1 moves the log, by then "L" and "1", over
  // r1 and leaves .2 to .4 alone. Count 5 shifts every file up by one, so r4 ends in .5.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    TempDir dir;
    const std::string path = dir / "r.log";
    // 102 bytes, well over the limit of 30 set below, so the file is already too big when the log
    // opens it.
    ASSERT_TRUE(writeFile(path, "L" + std::string(100, '.') + "\n"));
    for (int i = 1; i <= 4; ++i) {
      ASSERT_TRUE(writeFile(path + "." + std::to_string(i), "r" + std::to_string(i)));
    }
    Log log;
    log.configure(30, c.count);  // each line alone is longer than that
    ASSERT_TRUE(log.open(path));
    ASSERT_TRUE(log.writeln("1"));
    ASSERT_TRUE(log.writeln("2"));

    std::vector<std::string> names;
    ASSERT_TRUE(osutil::listDir(dir.path(), names));
    // The number of files has to match too, or a rotation that left an extra file behind would go
    // unseen.
    EXPECT_EQ(names.size(), c.after.size());
    for (const auto& [suffix, expected] : c.after) {
      SCOPED_TRACE("file r.log" + suffix);
      const std::string text = readFileIfAny(path + suffix).value_or("<missing>");
      std::string summary;
      if (expected[0] == 'r') {
        summary = text;
      } else {
        // Summarise a log file: "L" when it starts with the old contents, then its messages.
        if (text.rfind("L...", 0) == 0) {
          summary = "L";
        }
        for (const std::string& m : messages(text)) {
          // The old line of dots is skipped here because it is already counted as "L". A rotated
          // file holding it and the first message is thus summed up as "L1".
          if (m.rfind("L...", 0) != 0 && m.find("....") == std::string::npos) {
            summary += m;
          }
        }
      }
      EXPECT_EQ(summary, expected);
    }
  }
}

TEST_F(LogTest, NoRotationWithZeroMaximumOrForFirstLine) {
  Log log;
  // A maximum of 0 turns rotation by size off, even with a count that would allow five old files.
  log.configure(0, 5);
  ASSERT_TRUE(log.open(logPath()));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(log.log("line %d", i));
  }
  EXPECT_EQ(messages(contents()).size(), 200u);
  EXPECT_FALSE(osutil::pathExists(logPath() + ".1"));

  // A line longer than the maximum, written to an empty file, goes in whole.
  Log small;
  small.configure(10, 5);
  ASSERT_TRUE(small.open(dir_ / "small.log"));
  const std::string longLine(1000, 'z');
  ASSERT_TRUE(small.writeln(longLine));
  EXPECT_EQ(messages(readFile(dir_ / "small.log")),
            std::vector<std::string>{longLine});
  EXPECT_FALSE(osutil::pathExists(dir_ / "small.log.1"));
}

TEST_F(LogTest, ExplicitRotateWithCountOneReplacesTheRotatedFile) {
  Log log;
  // A limit of 1048576 bytes is far above what the test writes, so the two rotate calls are the
  // only rotations. The second puts "b" over "a" in .1.
  log.configure(1 << 20, 1);
  ASSERT_TRUE(log.open(logPath()));
  ASSERT_TRUE(log.writeln("a"));
  ASSERT_TRUE(log.rotate());
  ASSERT_TRUE(log.writeln("b"));
  ASSERT_TRUE(log.rotate());
  ASSERT_TRUE(log.writeln("c"));
  EXPECT_EQ(messages(contents()), std::vector<std::string>{"c"});
  EXPECT_EQ(messages(contents(".1")), std::vector<std::string>{"b"});
  EXPECT_FALSE(osutil::pathExists(logPath() + ".2"));
}

TEST_F(LogTest, FailedReopenAfterRotationClosesTheLog) {
  const std::string sub = dir_ / "sub";
  ASSERT_TRUE(osutil::makeDirs(sub));
  Log log;
  log.configure(10, 0);
  ASSERT_TRUE(log.open(sub + "/x.log"));
  ASSERT_TRUE(log.writeln("first"));
  // The directory goes while the log is open. The next line is over the limit of 10, so it rotates
  // first, finds nowhere to create the new file, and leaves the log closed: later writes and close
  // then return false.
  ASSERT_TRUE(osutil::deleteTree(sub));
  EXPECT_FALSE(log.writeln("second rotates, reopen fails"));
  EXPECT_FALSE(log.writeln("dropped"));
  EXPECT_FALSE(log.close());
}

TEST_F(LogTest, StreamLogNeitherRotatesNorClosesTheStream) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  Log log;
  // With these settings a log opened by path would rotate before "two". A stream has no path to
  // rename, so both lines must be in it.
  log.configure(10, 5);
  ASSERT_TRUE(log.open(stream));
  ASSERT_TRUE(log.writeln("one"));
  ASSERT_TRUE(log.writeln("two"));
  ASSERT_TRUE(log.close());
  // F_GETFD fails on a closed descriptor. The stream belongs to whoever opened it, which is why
  // the test calls fclose itself.
  EXPECT_NE(fcntl(fileno(stream), F_GETFD), -1) << "the stream's descriptor was closed";
  rewind(stream);
  char buffer[512] = {};
  const size_t n = fread(buffer, 1, sizeof buffer - 1, stream);
  EXPECT_EQ(messages(std::string(buffer, n)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(fclose(stream), 0);
}

// Everything up to and including the first occurrence of the source root is cut, so a build
// directory in front goes as well, while a second occurrence further on stays. A path without the
// root is logged unchanged.
TEST_F(LogTest, CodeLoggerStripsSourceRootOnce) {
  struct Case {
    const char* file;
    const char* logged;
  } const cases[] = {
      {"SorvinPlugin2/src/plugin/Core.cpp", "plugin/Core.cpp"},
      {"/build/x/SorvinPlugin2/src/tarsellib/Log.cpp", "tarsellib/Log.cpp"},
      {"SorvinPlugin2/src/a/SorvinPlugin2/src/b.cpp", "a/SorvinPlugin2/src/b.cpp"},
      {"plugin/Core.cpp", "plugin/Core.cpp"},
      {"SorvinPlugin2/tests/t.cpp", "SorvinPlugin2/tests/t.cpp"},
      {"", ""},
  };
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    CodeLogger(log, c.file, "startup", 42)("n=%d %s", 7, "ok");
    expected.push_back(std::string(c.logged) + ", startup (42): n=7 ok");
  }
  EXPECT_EQ(messages(contents()), expected);
  EXPECT_EQ(SRC_ROOT, "SorvinPlugin2/src/");
}

TEST_F(LogTest, MacroBindsFileFunctionAndLine) {
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  // The macro call has to stay directly below this declaration, as the + 1 counts on it. The
  // expected path keeps its full form because tests/ isn't below the source root.
  const int line = __LINE__ + 1;
  TLOG(log)("value %s", "v");
  const std::string expected =
      "SorvinPlugin2/tests/tarsellib/log_test.cpp, TestBody (" + std::to_string(line) + "): value v";
  EXPECT_EQ(messages(contents()), std::vector<std::string>{expected});
}

TEST_F(LogTest, FormattingFailureLogsEmptyMessage) {
  // A wide character the C locale can't convert makes the formatter fail.
  std::string out = "unchanged";
  // A failed format returns a negative value and leaves the output string as it was.
  EXPECT_LT(formattstringA(out, "%ls", L"\u00e9"), 0);
  EXPECT_EQ(out, "unchanged");

  Log log;
  ASSERT_TRUE(log.open(logPath()));
  // The log call still succeeds: the line is written with its prefix and an empty message, so the
  // failure shows in the log as a gap in the text.
  ASSERT_TRUE(log.log("%ls", L"\u00e9"));
  EXPECT_EQ(messages(contents()), std::vector<std::string>{""});
}

TEST_F(LogTest, FormattingHasNoLengthLimit) {
  const std::string big(100000, 'q');
  std::string out;
  // 100000 letters and the two brackets.
  EXPECT_EQ(formattstringA(out, "<%s>", big.c_str()), 100002);
  EXPECT_EQ(out, "<" + big + ">");

  Log log;
  ASSERT_TRUE(log.open(logPath()));
  TLOG(log)("%s", big.c_str());
  const std::vector<std::string> got = messages(contents());
  ASSERT_EQ(got.size(), 1u);
  // Only the lengths are compared, so 000 serves for whatever __LINE__ the macro call has, as long
  // as that number has three digits.
  EXPECT_EQ(got[0].size(), big.size() + std::string("SorvinPlugin2/tests/tarsellib/log_test.cpp, TestBody (000): ").size());
}

TEST_F(LogTest, AbortLoggerLogsPrintsAndAborts) {
  Log log;
  ASSERT_TRUE(log.open(logPath()));
  // The statement runs in a child process, which is expected to die with this text on its standard
  // error. The child writes through the log file it inherited, so the parent can read the same
  // message from the file afterwards.
  EXPECT_DEATH(TLOG_ABORT(log)("boom %d.", 7),
               "SorvinPlugin2/tests/tarsellib/log_test.cpp, function TestBody, line [0-9]+: boom 7\\.");
  const std::vector<std::string> got = messages(contents());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex("SorvinPlugin2/tests/tarsellib/log_test.cpp, function TestBody, "
                         "line [0-9]+: boom 7\\.")))
      << got[0];
}

}  // namespace
