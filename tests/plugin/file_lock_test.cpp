// FileLock: the lock other processes replace or remove the file under. The window between
// opening the path and locking it is where another process renames a new file over it or
// unlinks it; this test program defines flock itself, so a case can act in that window on the
// real file system, as the other process would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "FileLock.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

// Runs once, in the next flock call, before the lock is taken.
std::function<void()> beforeNextLock;

}  // namespace

// A definition in the test program takes precedence over the C library's, so the lock calls
// FileLock makes arrive here, run any pending action, and then go on to the kernel unchanged.
extern "C" int flock(int fd, int operation) {
  if (beforeNextLock) {
    // The action is taken out and the hook cleared before it runs, so neither a lock call inside
    // the action nor a second attempt by the same acquire triggers it again. The explicit null is
    // needed because a moved-from std::function has an unspecified state.
    const std::function<void()> act = std::move(beforeNextLock);
    beforeNextLock = nullptr;
    act();
  }
  // Calling flock by name here would recurse. The raw system call reports failure the same way,
  // with -1 and errno.
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// A failed stat is recorded as a test failure and yields a zeroed struct, so the caller carries
// on.
struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The lock's descriptor is open on the file the path names now.
bool locksTheNamedFile(const FileLock& lock) {
  struct stat held = {};
  if (::fstat(lock.fd(), &held) != 0) return false;
  struct stat named = {};
  if (::stat(lock.path().c_str(), &named) != 0) return false;
  // An inode number is unique only within one file system, so the device is compared as well.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Another holder of the same path, as another process would open it.
bool someoneElseCanLock(const std::string& path) {
  // flock locks belong to the open file description, so this separate open conflicts with a
  // FileLock even inside the same process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing there to hold
  // Going straight to the kernel leaves a pending beforeNextLock for the acquire it was meant for,
  // and LOCK_NB turns a conflict into an immediate failure instead of a wait.
  const bool got = ::syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

class FileLockTest : public ::testing::Test {
 protected:
  // The actions capture locals of their test by reference, so one that never ran must not survive
  // into the next case.
  void TearDown() override { beforeNextLock = nullptr; }
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  const std::string path = dir / "install.lock";
};

TEST_F(FileLockTest, CreateMakesThePrivateFileAndHoldsIt) {
  FileLock lock;
  ASSERT_EQ(FileLock::acquire(path, FileLock::kCreate, 0, lock), FileLock::Result::kLocked);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.path(), path);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
  EXPECT_TRUE(locksTheNamedFile(lock));
  EXPECT_FALSE(someoneElseCanLock(path));
}

TEST_F(FileLockTest, ExistingModeGivesMissingAndCreatesNothing) {
  FileLock lock;
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, lock), FileLock::Result::kMissing);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(testsupport::readFileIfAny(path).has_value());
}

TEST_F(FileLockTest, AHeldLockIsBusyForAnotherUntilReleased) {
  FileLock first;
  ASSERT_EQ(FileLock::acquire(path, FileLock::kCreate, 0, first), FileLock::Result::kLocked);
  FileLock second;
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, second), FileLock::Result::kBusy);
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 30, second), FileLock::Result::kBusy);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, second), FileLock::Result::kLocked);
}

TEST_F(FileLockTest, AnotherProcessHoldingItMakesItBusy) {
  // Two pipes order the processes: ready carries the child's result to the parent, and the end of
  // done tells the child to finish.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  int done[2];
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);  // so that the parent's close is the end of the pipe
    FileLock held;
    const bool locked =
        FileLock::acquire(path, FileLock::kCreate, 0, held) == FileLock::Result::kLocked;
    char c = locked ? '1' : '0';
    // The read blocks until the parent closes its end, then returns 0, which is not an error; the
    // lock stays held all that time.
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(2);
    _exit(locked ? 0 : 1);
  }
  // With the parent's copy closed, a child that dies before writing gives end of file below rather
  // than a read that never returns.
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  FileLock lock;
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, lock), FileLock::Result::kBusy);
  close(done[1]);  // the child lets go as it ends
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the acquire below can succeed without
  // waiting.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, lock), FileLock::Result::kLocked);
  close(ready[0]);
}

TEST_F(FileLockTest, AFileReplacedBeforeTheLockIsNotTheOneHeld) {
  const std::string replacement = dir / "install.lock.new";
  for (FileLock::Mode mode : {FileLock::kExisting, FileLock::kCreate}) {
    SCOPED_TRACE(mode == FileLock::kCreate ? "create" : "existing");
    ASSERT_TRUE(writeFile(path, "old"));
    const ino_t oldInode = statOf(path).st_ino;
    // Written while the old file still exists, so the two cannot share an inode number.
    ASSERT_TRUE(writeFile(replacement, "new"));
    beforeNextLock = [&] { ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0); };
    FileLock lock;
    // The hook fires only once, so a further attempt finds the replacement undisturbed; it must
    // succeed even with a wait of 0.
    ASSERT_EQ(FileLock::acquire(path, mode, 0, lock), FileLock::Result::kLocked);
    struct stat held = {};
    ASSERT_EQ(::fstat(lock.fd(), &held), 0);
    EXPECT_NE(held.st_ino, oldInode) << "a lock on the file renamed over counts as held";
    EXPECT_TRUE(locksTheNamedFile(lock));
    EXPECT_FALSE(someoneElseCanLock(path));
  }
}

TEST_F(FileLockTest, AFileUnlinkedBeforeTheLockIsNotHeld) {
  ASSERT_TRUE(writeFile(path, "x"));
  beforeNextLock = [&] { ASSERT_EQ(::unlink(path.c_str()), 0); };
  FileLock lock;
  // The path names nothing after the unlink, and this mode may not make a new file, so the result
  // is kMissing rather than a lock on the nameless one.
  EXPECT_EQ(FileLock::acquire(path, FileLock::kExisting, 0, lock), FileLock::Result::kMissing);
  EXPECT_FALSE(lock.held()) << "a lock on an unlinked file counts as held";

  ASSERT_TRUE(writeFile(path, "x"));
  beforeNextLock = [&] { ASSERT_EQ(::unlink(path.c_str()), 0); };
  ASSERT_EQ(FileLock::acquire(path, FileLock::kCreate, 0, lock), FileLock::Result::kLocked);
  EXPECT_TRUE(locksTheNamedFile(lock)) << "the lock is on the file made after the unlink";
  EXPECT_FALSE(someoneElseCanLock(path));
}

TEST_F(FileLockTest, RemoveAndReleaseUnlinksWhileHolding) {
  FileLock lock;
  ASSERT_EQ(FileLock::acquire(path, FileLock::kCreate, 0, lock), FileLock::Result::kLocked);
  lock.removeAndRelease();
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(testsupport::readFileIfAny(path).has_value());
}

TEST_F(FileLockTest, ReleaseKeepsTheFileAndMovingHandsTheLockOver) {
  FileLock lock;
  ASSERT_EQ(FileLock::acquire(path, FileLock::kCreate, 0, lock), FileLock::Result::kLocked);
  FileLock moved(std::move(lock));
  EXPECT_FALSE(lock.held());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_TRUE(moved.held());
  // Moving must transfer the descriptor without closing it, since closing would let this probe
  // succeed.
  EXPECT_FALSE(someoneElseCanLock(path));
  FileLock assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.held());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(someoneElseCanLock(path));
  assigned.release();
  // The probe also returns true for a missing file, so the check after it is what shows that
  // release left the file in place.
  EXPECT_TRUE(someoneElseCanLock(path));
  EXPECT_TRUE(testsupport::readFileIfAny(path).has_value());
}

TEST_F(FileLockTest, AnUnopenablePathFailsWithItsErrno) {
  FileLock lock;
  // kCreate makes the file but not its parent directory, so a missing directory is reported as
  // kMissing in this mode too.
  EXPECT_EQ(FileLock::acquire(dir / "no-such-dir/x", FileLock::kCreate, 0, lock),
            FileLock::Result::kMissing);
  ASSERT_TRUE(writeFile(dir / "file", "x"));
  // Cleared so that the value checked below can only have been set from here on; a regular file
  // used as a directory gives ENOTDIR.
  errno = 0;
  EXPECT_EQ(FileLock::acquire(dir / "file/x", FileLock::kCreate, 0, lock),
            FileLock::Result::kFailed);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(lock.held());
}

}  // namespace
