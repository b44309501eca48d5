// The one install a process may run: whether it runs, its page callback, whether its
// completion is posted, whether its instance is gone, the live install thread objects, and the
// plug-in directory's install lock that keeps other processes from installing meanwhile.
//
// Transitions (M: browser main thread, I: install thread):
//
//   idle     --reserve()         M--> reserved  the install lock is taken without waiting; a
//                                               running install here or elsewhere refuses
//   reserved --attach()          M--> working   the thread object exists (live + 1); the
//                                               callback copy and the instance are kept here
//   working  --instanceGone()    M--> working   callback released now, downloads abandoned,
//                                               nothing will be posted
//   working  --finish()          I--> idle      (instance gone) install lock removed
//            --finish()          I--> posted    install lock removed, completion to be posted
//   posted   --takeCompletion()  M--> idle      the caller calls the page with the result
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
// process ends); every method takes mu_ and none blocks on anything else. The callback is made
// and released on the main thread only: attach, instanceGone and takeCompletion are main-thread
// calls, and finish hands nothing script-valued back.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>

#include "FileLock.h"
#include "JsValue.h"
#include "MainThreadPoster.h"
#include "Mutex_posix.h"
#include "npapi_abi.h"

class InstallState : public MainThreadPoster::InstanceObserver {
 public:
  enum class Phase { kIdle, kReserved, kWorking, kPosted };

  struct Completion {
    std::unique_ptr<JsValue> callback;  // null when there is no page to tell
    bool result = false;
  };

  static InstallState& get();

  InstallState(const InstallState&) = delete;
  InstallState& operator=(const InstallState&) = delete;

  // M. Refuses (false, one log line) while an install runs here or in another process.
  [[nodiscard]] bool reserve();
  // M. The thread object was made for the reservation; returns its generation.
  uint64_t attach(NPP instance, std::unique_ptr<JsValue> callback);
  // The downloads' abandoned flag of the current install (set once its instance is gone).
  boost::shared_ptr<const std::atomic<bool>> abandonedFlag();
  // I. The install has ended with result; true (and instance set) when the completion is to be
  // posted for generation.
  [[nodiscard]] bool finish(uint64_t generation, bool result, NPP& instance);
  // M. The posted completion of generation, once; empty when it was dropped meanwhile.
  Completion takeCompletion(uint64_t generation);
  // M. NPP_Destroy of instance: its install will not call the page.
  void instanceGone(NPP instance);
  // M. The posting facility's "instance gone" (observed from the first reserve on): the state
  // above, then the instance's downloads fail at once.
  void instanceGone(MainThreadPoster::Instance instance) override;
  // I (the thread object's destructor).
  void threadGone();

  bool running();
  int liveThreads();

 private:
  InstallState() = default;

  Mutex_posix mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kIdle;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  NPP instance_ GUARDED_BY(mu_) = nullptr;
  bool instanceGone_ GUARDED_BY(mu_) = false;
  Completion completion_ GUARDED_BY(mu_);
  boost::shared_ptr<std::atomic<bool>> abandoned_ GUARDED_BY(mu_);
  FileLock installLock_ GUARDED_BY(mu_);
  int liveThreads_ GUARDED_BY(mu_) = 0;
  bool observing_ = false;                             // main thread only
};
