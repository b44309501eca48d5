// A full disk as a test can make one: RLIMIT_FSIZE lowered for the process (a write past it
// fails with EFBIG, as on a full disk, instead of raising SIGXFSZ, which is ignored meanwhile).
// Both are put back when the guard goes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &oldAction_));
    EXPECT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved_));
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  }
  ~FileSizeLimit() {
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &saved_));
    EXPECT_EQ(0, ::sigaction(SIGXFSZ, &oldAction_, nullptr));
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction oldAction_ {};
  struct rlimit saved_ {};
};

}  // namespace testsupport
