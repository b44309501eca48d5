#include "InstallState.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "Log.h"
#include "download_file.h"
#include "npapi_abi.h"
#include "osutil.h"
#include "tarsel_paths.h"

namespace {

constexpr char kInstallLockName[] = "install-core.lock";

}  // namespace

InstallState& InstallState::get() {
  static InstallState* state = new InstallState;
  return *state;
}

bool InstallState::reserve() {
  if (!observing_) {
    observing_ = true;
    MainThreadPoster::addObserver(this);
  }
  Synchronized guard(mu_);
  if (phase_ != Phase::kIdle) {
    DLOG("An install is already running; the request is refused.");
    return false;
  }
  std::string pluginDir;
  // Without a plug-in directory there is nothing to protect: the install fails at once.
  if (tarsel_paths::getPluginDirectory(pluginDir)) {
    std::string lockPath;
    osutil::concatPath(pluginDir, kInstallLockName, lockPath);
    // Each refusal below returns with the phase still kIdle, so a later request can try again.
    switch (FileLock::acquire(lockPath, FileLock::kCreate, 0, installLock_)) {
      case FileLock::Result::kLocked:
        break;
      case FileLock::Result::kBusy:
        DLOG("An install is already running; the request is refused.");
        return false;
      case FileLock::Result::kMissing:
      case FileLock::Result::kFailed:
        DLOG("Unable to lock %s, %s; the request is refused.", lockPath.c_str(),
             osutil::getLastError().c_str());
        return false;
    }
  }
  phase_ = Phase::kReserved;
  return true;
}

uint64_t InstallState::attach(MainThreadPoster::Instance instance,
                              std::function<void(const InstallOutcome&)> done,
                              std::function<void(const InstallProgress&)> progress) {
  Synchronized guard(mu_);
  phase_ = Phase::kWorking;
  instance_ = instance;
  instanceGone_ = false;
  completion_.done = std::move(done);
  completion_.progress = std::move(progress);
  lastPhase_.clear();
  completion_.outcome = InstallOutcome();
  installTasks_.reset(new MainThreadPoster::TaskOwner);
  ++liveThreads_;
  return ++generation_;
}

namespace {

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InstallState::progressed(uint64_t generation, const InstallProgress& progress) {
  std::function<void(const InstallProgress&)> tell;
  {
    Synchronized guard(mu_);
    // Posted before the completion, a step may run after the install thread has finished:
    // it is still told, before the completion.
    const bool active = phase_ == Phase::kWorking || phase_ == Phase::kPosted;
    if (generation != generation_ || !active || instanceGone_ || !completion_.progress) {
      return;
    }
    const int64_t now = monotonicMs();
    const bool complete = progress.total >= 0 && progress.done == progress.total;
    if (progress.phase == lastPhase_ && now - lastProgressMs_ < kProgressIntervalMs &&
        !complete) {
      return;
    }
    lastPhase_ = progress.phase;
    lastProgressMs_ = now;
    tell = completion_.progress;
  }
  // Outside the lock: the page may start anything from its function.
  tell(progress);
}

MainThreadPoster::TaskOwner::Token InstallState::abandonedToken() {
  Synchronized guard(mu_);
  return installTasks_->token();
}

bool InstallState::finish(uint64_t generation, const InstallOutcome& outcome,
                          MainThreadPoster::Instance& instance) {
  Synchronized guard(mu_);
  if (generation != generation_ || phase_ != Phase::kWorking) return false;
  installLock_.removeAndRelease();
  if (instanceGone_) {
    phase_ = Phase::kIdle;
    return false;
  }
  completion_.outcome = outcome;
  phase_ = Phase::kPosted;
  instance = instance_;
  return true;
}

InstallState::Completion InstallState::takeCompletion(uint64_t generation) {
  Synchronized guard(mu_);
  Completion taken;
  // The empty result has a null callback, which InstallThread::complete takes as nothing to do.
  if (generation != generation_ || phase_ != Phase::kPosted) return taken;
  taken = std::move(completion_);
  phase_ = Phase::kIdle;
  return taken;
}

void InstallState::forget(MainThreadPoster::Instance instance) {
  std::function<void(const InstallOutcome&)> released;
  std::function<void(const InstallProgress&)> releasedProgress;
  {
    Synchronized guard(mu_);
    if (instance_ != instance || instanceGone_) return;
    if (phase_ == Phase::kWorking) {
      instanceGone_ = true;
      if (installTasks_) installTasks_->cancel();
      released = std::move(completion_.done);
      releasedProgress = std::move(completion_.progress);
    } else if (phase_ == Phase::kPosted) {
      // The browser drops the posted completion, which would have ended the install.
      released = std::move(completion_.done);
      releasedProgress = std::move(completion_.progress);
      phase_ = Phase::kIdle;
    }
  }
  // released goes here, on the main thread, once the lock is given back.
}

void InstallState::instanceGone(MainThreadPoster::Instance instance) {
  forget(instance);
  download_platform::instanceDestroyed(static_cast<NPP>(const_cast<void*>(instance)));
}

void InstallState::threadGone() {
  Synchronized guard(mu_);
  --liveThreads_;
}

bool InstallState::running() {
  Synchronized guard(mu_);
  return phase_ != Phase::kIdle;
}

int InstallState::liveThreads() {
  Synchronized guard(mu_);
  return liveThreads_;
}
