#include "TreeEmptier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BeneathPath.h"
#include "Event_posix.h"
#include "Mutex_posix.h"
#include "ScopedFd.h"
#include "Thread_posix.h"

namespace tree_emptier {
namespace {

// The directories still to be emptied, as paths below the root, taken by any of the threads;
// a thread that empties one adds the directories it finds there.
class Work {
 public:
  explicit Work(int rootFd) : rootFd_(rootFd) {}

  // The root alone, on the calling thread: whether it holds directories for run().
  bool emptyRoot() {
    std::vector<std::string> found;
    empty("", found);
    Synchronized guard(mu_);
    for (std::string& dir : found) pending_.push_back(std::move(dir));
    return !pending_.empty();
  }

  // Any thread; returns when no directory is left and none is being emptied.
  void run() {
    std::string dir;
    while (take(dir)) {
      std::vector<std::string> found;
      empty(dir, found);
      finished(std::move(found));
    }
  }

 private:
  bool take(std::string& dir) {
    for (;;) {
      {
        Synchronized guard(mu_);
        if (!pending_.empty()) {
          dir = std::move(pending_.back());
          pending_.pop_back();
          ++busy_;
          return true;
        }
        if (busy_ == 0) return false;
        // Reset under the lock that every change takes before it sets the event.
        (void)changed_.reset();
      }
      (void)changed_.wait(-1);
    }
  }

  void finished(std::vector<std::string> found) {
    Synchronized guard(mu_);
    --busy_;
    for (std::string& dir : found) pending_.push_back(std::move(dir));
    (void)changed_.set();
  }

  // Unlinks dir's files and lists its directories; a directory that cannot be reached or read
  // is left to the caller's removal.
  void empty(const std::string& dir, std::vector<std::string>& found) {
    const ScopedFd reached = beneath::openDirectory(rootFd_, dir, /*create=*/false, 0);
    if (!reached.valid()) return;
    ScopedFd readable(::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) return;
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(readable.get()), &::closedir);
    if (!stream) return;
    (void)readable.release();  // the stream owns it now
    const int fd = ::dirfd(stream.get());
    while (const struct dirent* entry = ::readdir(stream.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR) {
        found.push_back(dir.empty() ? name : dir + "/" + name);
      } else if (entry->d_type != DT_UNKNOWN) {
        (void)::unlinkat(fd, name.c_str(), 0);
      }
    }
  }

  const int rootFd_;
  Mutex_posix mu_;
  Event_posix changed_{/*manualReset=*/true, /*initiallySet=*/false};
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
};

// One per processor this process may run on, at most kMaxThreads, as for an extraction.
constexpr size_t kMaxThreads = 8;

size_t threadCount() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(CPU_COUNT(&cpus)), kMaxThreads));
}

class Helper : public Thread_posix {
 public:
  explicit Helper(Work& work) : Thread_posix("Unlink", /*detached=*/false), work_(work) {}
  void run() override { work_.run(); }

 private:
  Work& work_;
};

}  // namespace

void unlinkFiles(int rootFd) {
  const size_t threads = threadCount();
  if (threads < 2) return;  // one thread unlinks no faster than the caller's removal
  Work work(rootFd);
  if (!work.emptyRoot()) return;  // no directory in it: no helper is worth its start
  std::vector<std::unique_ptr<Helper>> helpers;
  for (size_t i = 1; i < threads; ++i) {
    helpers.push_back(std::make_unique<Helper>(work));
    // A helper that cannot be made leaves its share to the others and this thread.
    if (!helpers.back()->start()) helpers.pop_back();
  }
  work.run();
  for (auto& helper : helpers) {
    if (!helper->join()) std::abort();  // a joinable thread of ours can always be joined
  }
}

}  // namespace tree_emptier
