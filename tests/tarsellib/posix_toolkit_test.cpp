// The POSIX toolkit: descriptor owner, whole reads and writes, and child launch with real
// children.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ChildLauncher.h"
#include "Log.h"
#include "ScopedFd.h"
#include "posix_io.h"
#include "test_support.h"

namespace {

// F_GETFD changes nothing and fails for a number that isn't open. It speaks of the number only,
// which a later open may reuse.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Both ends are close-on-exec, so a launched program only gets those mapped for it. If pipe2
// fails, both owners stay empty.
struct Pipe {
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  ScopedFd read;
  ScopedFd write;
};

// Blocks until the child ends and reaps it, so it can be called only once for a pid.
int waitStatus(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ScopedFdTest, ClosesOnceWhenTheLastOwnerGoes) {
  Pipe p;
  const int fd = p.read.get();
  {
    ScopedFd moved(std::move(p.read));
    // The emptied source has nothing to close, so the descriptor isn't closed twice when p goes.
    EXPECT_FALSE(p.read.valid());
    ScopedFd again;
    again = std::move(moved);
    EXPECT_EQ(again.get(), fd);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(ScopedFdTest, ReleaseGivesUpWithoutClosing) {
  Pipe p;
  const int fd = p.write.release();
  EXPECT_FALSE(p.write.valid());
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(::close(fd), 0);
}

TEST(ScopedFdTest, CloseReportsAndEmpties) {
  Pipe p;
  EXPECT_TRUE(p.read.close());
  EXPECT_FALSE(p.read.valid());
  EXPECT_TRUE(p.read.close());  // empty: nothing to report
  ScopedFd negative(-5);
  EXPECT_FALSE(negative.valid());
}

TEST(PosixIoTest, WriteAllAndReadAllMoveEveryByte) {
  Pipe p;
  const std::string text(50000, 'x');  // more than a pipe holds: the writer must loop
  pid_t writer = fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    // The child drops its copy of the read end, so that a parent that stopped reading would show
    // as a failed write and not as an endless wait.
    p.read.reset();
    // _exit skips destructors, exit handlers and the flushing of buffers copied from the parent,
    // and keeps the child from running the remaining tests.
    _exit(posix_io::writeAll(p.write.get(), text.data(), text.size()) ? 0 : 1);
  }
  // readAll ends only when no write end is open; with the parent's own still open it would wait
  // forever.
  p.write.reset();
  std::string got;
  EXPECT_TRUE(posix_io::readAll(p.read.get(), got));
  EXPECT_EQ(got, text);
  EXPECT_EQ(WEXITSTATUS(waitStatus(writer)), 0);
}

TEST(PosixIoTest, ReadAllStopsAtItsLimit) {
  Pipe p;
  ASSERT_TRUE(posix_io::writeAll(p.write.get(), "0123456789", 10));
  p.write.reset();
  std::string got;
  errno = 0;
  // With ten bytes waiting and a limit of 4, the first four are kept and the call fails with EFBIG
  // rather than cutting the data silently.
  EXPECT_FALSE(posix_io::readAll(p.read.get(), got, 4));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(got, "0123");
}

TEST(PosixIoTest, WriteToAClosedReaderFails) {
  Pipe p;
  p.read.reset();
  // Otherwise the write would raise SIGPIPE, whose default action ends the process before EPIPE
  // could be seen.
  signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(posix_io::writeAll(p.write.get(), "x", 1));
  EXPECT_EQ(errno, EPIPE);
}

TEST(PosixIoTest, AboveStandardMovesOnlyZeroToTwo) {
  Pipe p;
  const int high = p.read.get();
  EXPECT_EQ(posix_io::aboveStandard(high), high);
  // Free descriptor 0 for a moment: the next one made takes it.
  const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_NE(saved, -1);
  ::close(0);
  // open returns the lowest free number, which is 0 now.
  const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(low, 0);
  const int moved = posix_io::aboveStandard(low);
  EXPECT_GT(moved, 2);
  // The descriptor was moved, not copied: its old number is free again and close-on-exec is still
  // set on the new one.
  EXPECT_FALSE(isOpen(0));
  EXPECT_NE(fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
  // Gives the process its standard input back for the tests that follow.
  ASSERT_EQ(dup2(saved, 0), 0);
  ::close(saved);
  ::close(moved);
}

TEST(ChildLauncherTest, SwappedMappingsEachGetTheirSource) {
  Pipe a;
  Pipe b;
  const int na = a.write.get();
  const int nb = b.write.get();
  // The child's number of a's pipe is the parent's number of b's and the other way round: a
  // dup2 done in place would give both numbers the same pipe.
  ChildLauncher launcher("/bin/sh", {"-c", "echo A >&" + std::to_string(nb) + "; echo B >&" +
                                               std::to_string(na)});
  // The first argument is the number in the child, the second the parent's descriptor: the child's
  // nb is a's pipe, so "A" arrives there.
  launcher.mapDescriptor(nb, na);
  launcher.mapDescriptor(na, nb);
  pid_t pid = 0;
  int error = 0;
  ASSERT_EQ(launcher.launch(pid, error), ChildLauncher::Result::started);
  EXPECT_EQ(WEXITSTATUS(waitStatus(pid)), 0);
  // The parent's write ends must go before the reads, or readAll would never see the end of the
  // data.
  a.write.reset();
  b.write.reset();
  std::string gotA;
  std::string gotB;
  EXPECT_TRUE(posix_io::readAll(a.read.get(), gotA));
  EXPECT_TRUE(posix_io::readAll(b.read.get(), gotB));
  EXPECT_EQ(gotA, "A\n");
  EXPECT_EQ(gotB, "B\n");
}

TEST(ChildLauncherTest, MappedTargetEqualToItsSourceStaysOpenThroughExec) {
  Pipe out;
  Pipe extra;
  const int n = extra.write.get();  // close-on-exec in the parent
  ChildLauncher launcher("/bin/sh", {"-c", "echo x >&" + std::to_string(n) + " && echo ok"});
  launcher.mapDescriptor(1, out.write.get());
  // dup2 of a descriptor onto itself leaves close-on-exec set, so this mapping has to clear the
  // flag in another way, or the shell's write to n would fail.
  launcher.mapDescriptor(n, n);
  const std::string got = [&] {
    pid_t pid = 0;
    int error = 0;
    EXPECT_EQ(launcher.launch(pid, error), ChildLauncher::Result::started);
    out.write.reset();
    extra.write.reset();
    std::string text;
    (void)posix_io::readAll(out.read.get(), text);
    EXPECT_EQ(WEXITSTATUS(waitStatus(pid)), 0);
    return text;
  }();
  EXPECT_EQ(got, "ok\n");
  std::string x;
  EXPECT_TRUE(posix_io::readAll(extra.read.get(), x));
  EXPECT_EQ(x, "x\n");
}

TEST(ChildLauncherTest, CloseUnmappedLeavesOnlyTheMappedOnes) {
  Pipe out;
  // Not close-on-exec: without closeUnmapped the child would inherit it.
  ScopedFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  const std::string probe = "for f in 0 1 2 " + std::to_string(leaked.get()) +
                            "; do if [ -e /proc/self/fd/$f ]; then printf \"$f:open \" >&1; "
                            "else printf \"$f:closed \"; fi; done";
  ChildLauncher launcher("/bin/sh", {"-c", probe});
  launcher.mapToDevNull(0);
  launcher.mapDescriptor(1, out.write.get());
  launcher.closeUnmapped();
  launcher.waitForExec();
  pid_t pid = 0;
  int error = 0;
  ASSERT_EQ(launcher.launch(pid, error), ChildLauncher::Result::started);
  out.write.reset();
  std::string got;
  (void)posix_io::readAll(out.read.get(), got);
  EXPECT_EQ(WEXITSTATUS(waitStatus(pid)), 0);
  // Standard error is closed too: it was not mapped, and the standard numbers get no exception.
  EXPECT_EQ(got, "0:open 1:open 2:closed " + std::to_string(leaked.get()) + ":closed ");
}

TEST(ChildLauncherTest, EndWithParentEndsTheChildWithTheThreadThatLaunchedIt) {
  for (const bool endWithParent : {true, false}) {
    SCOPED_TRACE(endWithParent);
    pid_t pid = 0;
    // The thread ends as soon as the child runs, as a dialog's worker does when its process
    // is killed.
    std::thread([&] {
      ChildLauncher launcher("/bin/sleep", {"1000"});
      if (endWithParent) launcher.endWithParent();
      // Keeps the launching thread alive until the program runs, so its end meets /bin/sleep and
      // not a child still being set up.
      launcher.waitForExec();
      int error = 0;
      EXPECT_EQ(launcher.launch(pid, error), ChildLauncher::Result::started);
    }).join();
    ASSERT_GT(pid, 0);
    if (!endWithParent) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still running
      // SIGKILL differs from the SIGTERM that endWithParent brings, so the status tells which of
      // the two ended the child.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    const int status = waitStatus(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), endWithParent ? SIGTERM : SIGKILL);
  }
}

TEST(ChildLauncherTest, ExecFailureIsReportedAndReaped) {
  ChildLauncher launcher("/no/such/program", {});
  launcher.waitForExec();
  pid_t pid = 0;
  int error = 0;
  EXPECT_EQ(launcher.launch(pid, error), ChildLauncher::Result::execFailed);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(pid, 0);
  errno = 0;
  // -1 asks about any child, so this also relies on earlier tests in the process having reaped
  // theirs.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildLauncherTest, ExecFailureLineHasTheLogsFormatAndStatus) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/child.log";
  ScopedFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(created.valid());
  Log log;
  ChildLauncher launcher("/no/such/program", {});
  // The prefix, with its time stamp, is made in the parent before the launch; the child only adds
  // the error number and a newline.
  launcher.logExecFailure(path, log.linePrefix("Child") + "here: errno ");
  launcher.execFailureStatus(3);
  pid_t pid = 0;
  int error = 0;
  // Without waitForExec the launch counts as started even though the exec fails; the failure shows
  // only in the log line and in exit status 3.
  ASSERT_EQ(launcher.launch(pid, error), ChildLauncher::Result::started);
  const int status = waitStatus(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string text = testsupport::readFile(path);
  // regex_match has to cover the whole text, so a second line or stray output fails as well. The 2
  // at the end is ENOENT.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} [+-]\d{3,} >Child\] here: errno 2\n)")))
      << text;
}

}  // namespace
