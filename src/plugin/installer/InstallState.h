// The one install a process may run: whether it runs, its completion, whether its
// completion is posted, whether its instance is gone, the live install thread objects, and the
// plug-in directory's install lock that keeps other processes from installing meanwhile.
//
// Transitions (M: browser main thread, I: install thread):
//
//   idle     --reserve()         M--> reserved  the install lock is taken without waiting; a
//                                               running install here or elsewhere refuses
//   reserved --attach()          M--> working   the thread object exists (live + 1); the
//                                               completion and the instance are kept here
//   working  --instanceGone()    M--> working   completion released now, downloads abandoned,
//                                               nothing will be posted
//   working  --finish()          I--> idle      (instance gone) install lock removed
//            --finish()          I--> posted    install lock removed, completion to be posted
//   posted   --takeCompletion()  M--> idle      the caller runs the completion with the result
//            (the completion goes through MainThreadPoster, carrying only the generation)
//   posted   --instanceGone()    M--> idle      the browser drops the posted call
//   any      --threadGone()      I    live - 1  the thread object is being destroyed
//
// Each attach starts a new generation; a posted call carries it, so a call the browser runs
// late, after its install was dropped, finds nothing. The install lock goes in finish(), when
// the plug-in directory is in its final state; "running" lasts until the completion has run,
// so a page that retries from its callback is not refused.
//
// Threads: one process-wide object, never destroyed (a posted call may arrive while the
// process ends); every method takes mu_ and none blocks on anything else. The completion (it
// may hold script values) is made and released on the main thread only: attach, instanceGone
// and takeCompletion are main-thread calls, and finish hands nothing of it back.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FileLock.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"

// How an install ended, as the page is told: on failure a short stable code (reason:
// "network", "http-status", "too-large", "bad-signature", "wrong-version", "older", "disk",
// "bad-package") and the log line that says why (text).
struct InstallOutcome {
  bool installed = false;
  std::string reason;
  std::string text;
};

// Where a running install is: phase "download", "verify", "unpack" or "switch"; bytes done and
// in all (-1 where not known).
struct InstallProgress {
  std::string phase;
  int64_t done = 0;
  int64_t total = -1;
};

class InstallState : public MainThreadPoster::InstanceObserver {
 public:
  enum class Phase { kIdle, kReserved, kWorking, kPosted };

  struct Completion {
    std::function<void(const InstallOutcome&)> done;  // empty when there is nobody to tell
    InstallOutcome outcome;
    std::function<void(const InstallProgress&)> progress;  // may be empty
  };
  // Progress is told at most this often within one phase; a new phase is told at once, and so
  // is a phase's last step (all of a known total done), so a page's bar reaches its end.
  static constexpr int64_t kProgressIntervalMs = 100;

  static InstallState& get();

  InstallState(const InstallState&) = delete;
  InstallState& operator=(const InstallState&) = delete;

  // M. Refuses (false, one log line) while an install runs here or in another process.
  [[nodiscard]] bool reserve();
  // M. The thread object was made for the reservation; returns its generation.
  uint64_t attach(MainThreadPoster::Instance instance,
                  std::function<void(const InstallOutcome&)> done,
                  std::function<void(const InstallProgress&)> progress = nullptr);
  // M. Tells the progress of generation's install, if it still runs and is not told too often.
  void progressed(uint64_t generation, const InstallProgress& progress);
  // The current install's task owner's token, for its downloads: cancelled once its instance
  // is gone.
  MainThreadPoster::TaskOwner::Token abandonedToken();
  // I. The install has ended with result; true (and instance set) when the completion is to be
  // posted for generation.
  [[nodiscard]] bool finish(uint64_t generation, const InstallOutcome& outcome,
                            MainThreadPoster::Instance& instance);
  // M. The posted completion of generation, once; empty when it was dropped meanwhile.
  Completion takeCompletion(uint64_t generation);
  // M. The posting facility's "instance gone" (observed from the first reserve on), or
  // NPP_Destroy: its install will not call the page, then the instance's downloads fail at once.
  void instanceGone(MainThreadPoster::Instance instance) override;
  // I (the thread object's destructor).
  void threadGone();

  bool running();
  int liveThreads();

 private:
  InstallState() = default;
  void forget(MainThreadPoster::Instance instance);

  Mutex_posix mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kIdle;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  MainThreadPoster::Instance instance_ GUARDED_BY(mu_) = nullptr;
  bool instanceGone_ GUARDED_BY(mu_) = false;
  Completion completion_ GUARDED_BY(mu_);
  // Made for each install and replaced (main thread) only by the next one's attach, when the
  // previous install has ended; cancelled when its instance goes.
  std::unique_ptr<MainThreadPoster::TaskOwner> installTasks_ GUARDED_BY(mu_);
  FileLock installLock_ GUARDED_BY(mu_);
  int liveThreads_ GUARDED_BY(mu_) = 0;
  std::string lastPhase_ GUARDED_BY(mu_);
  int64_t lastProgressMs_ GUARDED_BY(mu_) = 0;
  bool observing_ = false;                             // main thread only
};
