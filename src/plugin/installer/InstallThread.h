// The install thread: downloads the core package from the page's site, verifies its
// signature, records the install directory in core.ini and unpacks the package there, then
// tells the page the outcome on the browser's main thread.
//
// Threads: constructed and started on the main thread, then owned by the thread machinery (it
// is detached and deletes itself when run returns). run and everything it calls run on the
// install thread; pluginThreadCompletionCallback and instanceDestroyed on the main thread.
// The page's callback lives in a completion record made at construction; it is copied, called
// and released only on the main thread, never by the thread object.
//
//   JsValue callback = call.getParam(0);
//   InstallThread* thread = new InstallThread(siteBase, version, callback);
//   if (!thread->start()) { ... }   // never touch the thread afterwards
#pragma once

#include <cstdint>
#include <string>

#include "JavaScriptInterface_NPAPI.h"
#include "Log.h"
#include "Thread_posix.h"
#include "check_version.h"
#include "download_file.h"
#include "npapi_abi.h"

class InstallThread : public Thread_posix {
 public:
  InstallThread(const std::string& installSiteBase, const Version& requestedVersion,
                JsValue& callback);
  ~InstallThread() override;

  void run() override;

  // Whether the requested core is now installed. Install thread.
  [[nodiscard]] bool install();
  // Calls the page's callback with the result that run posted. Main thread.
  static void pluginThreadCompletionCallback(void* data);

  [[nodiscard]] bool deleteOldFiles();
  [[nodiscard]] bool deleteSubTree(const std::string& path);
  [[nodiscard]] bool getInstallPath(const Version& version, std::string& out);
  [[nodiscard]] bool writeInstallPath(const std::string& installDirectory);
  [[nodiscard]] bool getPackageVersion(const std::string& packagePath, Version& out);

  // True from the construction of an install thread until its completion has run (or, when
  // its instance was destroyed, until its install has ended). Any thread.
  static bool isInstallRunning();
  // Install thread objects not destroyed yet; once it is 0 no install thread logs any more (the
  // last line, "Exiting thread.", comes after the completion is posted). Any thread.
  static int liveThreadCount();
  // The instance is being destroyed (NPP_Destroy, main thread): its running download fails at
  // once, and the completions of its installs release their callbacks now and will not call
  // the page.
  static void instanceDestroyed(NPP instance);

 private:
  [[nodiscard]] bool verifyPackage(const std::string& packageUrl, const std::string& packagePath);

  Log installLog;
  uint64_t completionId;  // the record holding the callback, the instance and the result
  NPP instance;
  bool result;
  std::string installSiteBase;
  Version requestedVersion;
  DownloadOptions downloadOptions;  // carries the completion's abandoned flag
};
