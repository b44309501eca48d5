// The install thread: downloads the core package from the page's site into a staging directory
// inside the plug-in directory, verifies its signature and what the signature says, unpacks it
// there, checks the unpacked core, then switches core.ini to it and only then deletes the old
// core directories. Any failure before the switch leaves the previous core and core.ini as
// they were, and removes the staging directory. The outcome reaches a plain completion on the
// main thread; the front-end wraps what it tells (the plug-in's frame: the page's function;
// plumo-host: its reply).
//
// Threads: constructed and started on the main thread, then owned by the thread machinery (it
// is detached and deletes itself when run returns). run and everything it calls run on the
// install thread; the completion and instanceDestroyed on the main thread. Whether an install
// runs, its completion and the result live in InstallState, never in the thread object (gone
// by the time the completion runs).
//
//   if (!InstallThread::reserve()) { ... }   // refused: an install runs here or elsewhere
//   InstallThread* thread = new InstallThread(siteBase, version, instance,
//                                             [](const InstallOutcome& o) { ... });
//   if (!thread->start()) { ... }   // never touch the thread afterwards
#pragma once

#include <cstdint>
#include <string>

#include <functional>

#include "InstallState.h"
#include "Log.h"
#include "MainThreadPoster.h"
#include "ScopedFd.h"
#include "Thread_posix.h"
#include "check_version.h"
#include "download_file.h"
#include "npapi_abi.h"
#include "zip.h"

class InstallThread : public Thread_posix {
 public:
  // Main thread, before the constructor: takes the process's one install and the plug-in
  // directory's install lock, without waiting. False (logged) while another install runs in
  // this process or in another one.
  [[nodiscard]] static bool reserve();

  // Called once per started install on the main thread with its outcome (whether the
  // requested core is now installed, and why not), unless the instance is destroyed first.
  // Made, called and destroyed on the main thread only (it may hold script values).
  using Outcome = InstallOutcome;
  using Completion = std::function<void(const Outcome& outcome)>;

  // Called on the main thread as the install goes on (at most about ten times a second), until
  // the completion; the same rules as for the completion.
  using Progress = std::function<void(const InstallProgress& progress)>;

  // instance: what the completion and the download's events are posted for (an NPP in the
  // plug-in).
  InstallThread(const std::string& installSiteBase, const Version& requestedVersion,
                MainThreadPoster::Instance instance, Completion completion,
                Progress progress = nullptr);
  ~InstallThread() override;

  void run() override;
  // Main thread: starts a thread made for the reservation. When its system thread cannot be
  // made, the reservation ends (the callback is released, uncalled), the object is freed and
  // the result is false.
  [[nodiscard]] static bool launch(InstallThread* thread);

  // Whether the requested core is now installed. Install thread.
  [[nodiscard]] bool install();
  // Runs the completion of generation with the result that run posted. Main thread.
  static void complete(uint64_t generation);

  [[nodiscard]] bool deleteSubTree(const std::string& path);
  [[nodiscard]] bool getInstallPath(const Version& version, std::string& out);
  [[nodiscard]] bool writeInstallPath(const std::string& installDirectory);
  [[nodiscard]] bool getPackageVersion(const std::string& packagePath, Version& out);

  // Tests: called on the install thread with the package's path once its signature has been
  // checked, before anything else reads it. Set before the install starts.
  static std::function<void(const std::string& package)>& afterVerifyForTesting();

  // True from reserve() until the completion has run (or, when its instance was destroyed,
  // until its install has ended). Any thread.
  static bool isInstallRunning();
  // Install thread objects not destroyed yet; once it is 0 no install thread logs any more (the
  // last line, "Exiting thread.", comes after the completion is posted). Any thread.
  static int liveThreadCount();
  // The instance is being destroyed (NPP_Destroy, main thread): its running download fails at
  // once, and its install's completion is released now and will not run.
  // MainThreadPoster::instanceGone does the same through InstallState, which observes it.
  static void instanceDestroyed(MainThreadPoster::Instance instance);

  // Limits for what a site may send; tests shrink them. Install thread, before run.
  struct Limits {
    DownloadOptions package;
    DownloadOptions signature;
    zip::UnzipLimits unpacked;
  };
  static Limits defaultLimits();
  void setLimits(const Limits& limits) { limits_ = limits; }

 private:
  class Staging;

  // The steps of install(), in order; each logs its own failure.
  [[nodiscard]] bool openInstallLog();
  [[nodiscard]] bool alreadyInstalled();
  [[nodiscard]] bool download(Staging& staging);
  [[nodiscard]] bool verifyPackage(Staging& staging);
  [[nodiscard]] bool checkPackageVersion(const Staging& staging);
  [[nodiscard]] bool unpack(Staging& staging);
  // The version.txt of the package open on packageFd (packagePath names it in log lines).
  [[nodiscard]] bool packageVersionOf(int packageFd, const std::string& packagePath,
                                      Version& out);
  // Posts the unpack's bytes to the main thread (null when no one listens).
  zip::UnzipProgress unpackProgress();
  [[nodiscard]] bool checkUnpackedCore(const Staging& staging);
  [[nodiscard]] bool startupScriptIsAFile(const std::string& coreDir);
  [[nodiscard]] bool switchToNewCore(Staging& staging);

  // Core- entries of the plug-in directory but keepDir's, and oldDir when it lies inside.
  // Before the switch (oldDir empty) it logs the current core it keeps.
  [[nodiscard]] bool deleteOldFiles(const std::string& keepDir, const std::string& oldDir,
                                    bool beforeSwitch);
  [[nodiscard]] bool placeCore(Staging& staging, bool& exchanged);
  void unplaceCore(Staging& staging, bool exchanged);

  NPP downloadKey() const;
  // Posts the start of a phase to the main thread. Install thread.
  void enterPhase(const char* phase);
  // The first failure of the install, with its code, is what the page is told.
  void setFailure(const char* reason, const std::string& text);

  Log installLog;
  uint64_t generation;  // of this install in InstallState
  MainThreadPoster::Instance instance;
  bool result;
  bool tellsProgress_ = false;
  Outcome outcome_;
  std::string installSiteBase;
  Version requestedVersion;
  Limits limits_;
  std::string pluginDir_;
  std::string signedVersion_;  // the version the package's trusted comment names
  Version packageVersion_;
  std::string installDir_;
  ScopedFd deletedPackage_;  // the unpacked package, no longer named; closed after the post
};
