// The install thread: downloads the core package from the page's site into a staging directory
// inside the plug-in directory, verifies its signature and what the signature says, unpacks it
// there, checks the unpacked core, then switches core.ini to it and only then deletes the old
// core directories. Any failure before the switch leaves the previous core and core.ini as
// they were, and removes the staging directory. The page hears the outcome on the main thread.
//
// Threads: constructed and started on the main thread, then owned by the thread machinery (it
// is detached and deletes itself when run returns). run and everything it calls run on the
// install thread; complete and instanceDestroyed on the main thread.
// Whether an install runs, its callback and its completion live in InstallState, never in the
// thread object (gone by the time the completion runs).
//
//   if (!InstallThread::reserve()) { ... }   // refused: an install runs here or elsewhere
//   JsValue callback = call.getParam(0);
//   InstallThread* thread = new InstallThread(siteBase, version, callback);
//   if (!thread->start()) { ... }   // never touch the thread afterwards
#pragma once

#include <cstdint>
#include <string>

#include "JsValue.h"
#include "Log.h"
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

  InstallThread(const std::string& installSiteBase, const Version& requestedVersion,
                JsValue& callback);
  ~InstallThread() override;

  void run() override;
  // Main thread: starts a thread made for the reservation. When its system thread cannot be
  // made, the reservation ends (the callback is released, uncalled), the object is freed and
  // the result is false.
  [[nodiscard]] static bool launch(InstallThread* thread);

  // Whether the requested core is now installed. Install thread.
  [[nodiscard]] bool install();
  // Calls the page's callback with the result that run posted. Main thread.
  static void complete(uint64_t generation);

  [[nodiscard]] bool deleteSubTree(const std::string& path);
  [[nodiscard]] bool getInstallPath(const Version& version, std::string& out);
  [[nodiscard]] bool writeInstallPath(const std::string& installDirectory);
  [[nodiscard]] bool getPackageVersion(const std::string& packagePath, Version& out);

  // True from reserve() until the completion has run (or, when its instance was destroyed,
  // until its install has ended). Any thread.
  static bool isInstallRunning();
  // Install thread objects not destroyed yet; once it is 0 no install thread logs any more (the
  // last line, "Exiting thread.", comes after the completion is posted). Any thread.
  static int liveThreadCount();
  // The instance is being destroyed (NPP_Destroy, main thread): its running download fails at
  // once, and the completion of its install releases its callback now and will not call the page.
  // MainThreadPoster::instanceGone does the same through InstallState, which observes it.
  static void instanceDestroyed(NPP instance);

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
  [[nodiscard]] bool checkUnpackedCore(const Staging& staging);
  [[nodiscard]] bool switchToNewCore(Staging& staging);

  // Core- entries of the plug-in directory but keepDir's, and oldDir when it lies inside.
  // Before the switch (oldDir empty) it logs the current core it keeps.
  [[nodiscard]] bool deleteOldFiles(const std::string& keepDir, const std::string& oldDir,
                                    bool beforeSwitch);
  [[nodiscard]] bool placeCore(Staging& staging, const std::string& currentDir,
                               bool& exchanged);
  void unplaceCore(Staging& staging, bool exchanged);

  Log installLog;
  uint64_t generation;  // of this install in InstallState
  NPP instance;
  bool result;
  std::string installSiteBase;
  Version requestedVersion;
  Limits limits_;
  std::string pluginDir_;
  std::string signedVersion_;  // the version the package's trusted comment names
  Version packageVersion_;
  std::string installDir_;
};
