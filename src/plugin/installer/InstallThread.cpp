#include "InstallThread.h"

#include <minizip/unzip.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "CoreLocation.h"
#include "PackageSignature.h"
#include "download_file.h"
#include "npn.h"
#include "osutil.h"
#include "tarsel_paths.h"
#include "zip.h"

namespace {

constexpr char kThreadName[] = "Install";
constexpr char kInstallLogName[] = "install-core.log";
constexpr uint64_t kInstallLogMaxSize = 1048576;
constexpr int kInstallLogRotations = 2;
constexpr char kPackageName[] = "corepkg-osx.zip";
constexpr char kSignatureSuffix[] = ".minisig";
constexpr char kVersionEntry[] = "version.txt";
constexpr char kCoreDirPrefix[] = "Core-";
constexpr unsigned short kExtractModeMask = 0700;

std::atomic<bool> installRunning{false};
std::atomic<int> liveThreads{0};

// What the completion needs, kept apart from the thread object, which is gone by the time the
// completion runs. The callback is made, used and released on the main thread only; the
// install thread touches the rest under the registry's lock.
struct Completion {
  NPP instance = nullptr;
  std::unique_ptr<JsValue> callback;
  // Shared with the install's downloads: set when the instance is destroyed.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  bool result = false;
  bool posted = false;        // the completion is on its way to the main thread
  bool instanceGone = false;  // the instance was destroyed while the install ran
};

// Completions by id. The posted call carries only the id, so a completion the browser drops
// (its instance destroyed) frees nothing twice and one it runs late finds nothing freed.
// Never destroyed: a posted call may arrive while the process ends.
class CompletionRegistry {
 public:
  uint64_t add(std::unique_ptr<Completion> completion,
              std::shared_ptr<const std::atomic<bool>>& abandoned) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = nextId_++;
    abandoned = completion->abandoned;
    completions_[id] = std::move(completion);
    return id;
  }

  // Install thread: stores the result; true when the completion should be posted. A
  // completion whose instance is gone is freed here; its callback was released already.
  bool finish(uint64_t id, bool result, NPP& instance) {
    std::unique_ptr<Completion> gone;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = completions_.find(id);
    if (it == completions_.end()) return false;
    if (it->second->instanceGone) {
      gone = std::move(it->second);
      completions_.erase(it);
      return false;
    }
    it->second->result = result;
    it->second->posted = true;
    instance = it->second->instance;
    return true;
  }

  std::unique_ptr<Completion> take(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = completions_.find(id);
    if (it == completions_.end()) return nullptr;
    std::unique_ptr<Completion> completion = std::move(it->second);
    completions_.erase(it);
    return completion;
  }

  // Main thread. Takes the callbacks of the instance's completions, to be released by the
  // caller, and forgets the completions already posted (the browser will drop those calls).
  std::vector<std::unique_ptr<JsValue>> instanceDestroyed(NPP instance) {
    std::vector<std::unique_ptr<JsValue>> callbacks;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = completions_.begin(); it != completions_.end();) {
      Completion& c = *it->second;
      if (c.instance != instance) {
        ++it;
        continue;
      }
      c.abandoned->store(true);
      callbacks.push_back(std::move(c.callback));
      if (c.posted) {
        // The browser drops the posted completion, which would have ended the install.
        installRunning.store(false);
        it = completions_.erase(it);
      } else {
        c.instanceGone = true;
        ++it;
      }
    }
    return callbacks;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Completion>> completions_;  // guarded by mu_
  uint64_t nextId_ = 1;                                            // guarded by mu_
};

CompletionRegistry& completions() {
  static CompletionRegistry* registry = new CompletionRegistry;
  return *registry;
}

// The callback as a value that owns its data (a string parameter refers into the browser's
// arguments), with the instance it belongs to.
std::unique_ptr<JsValue> ownedCopy(JsValue& callback) {
  return std::make_unique<JsValue>(const_cast<NPVariant*>(&callback.variant()),
                                   JsValue::storage_copy, callback.getInstance());
}

bool hasCoreDirPrefix(const std::string& name) {
  return name.size() >= std::strlen(kCoreDirPrefix) &&
         strncasecmp(name.c_str(), kCoreDirPrefix, std::strlen(kCoreDirPrefix)) == 0;
}

// core.ini is outside input: a location that is not strictly inside the plug-in directory
// (a hand-written core.ini may name any directory, even the home directory) is not deleted.
bool isDeletableOldCore(const std::string& location, const std::string& pluginDir) {
  std::string normal, normalBase;
  osutil::normPath(location, normal);
  osutil::normPath(pluginDir, normalBase);
  return osutil::pathIsAbsolute(location) && normal != normalBase &&
         osutil::pathIsUnder(normal, normalBase);
}

}  // namespace

InstallThread::InstallThread(const std::string& installSiteBase, const Version& requestedVersion,
                             JsValue& callback)
    : Thread_posix(kThreadName, /*detached=*/true),
      instance(callback.getInstance()),
      result(false),
      installSiteBase(installSiteBase),
      requestedVersion(requestedVersion) {
  auto completion = std::make_unique<Completion>();
  completion->instance = instance;
  completion->callback = ownedCopy(callback);
  completionId = completions().add(std::move(completion), downloadOptions.abandoned);
  installRunning.store(true);
  ++liveThreads;
}

InstallThread::~InstallThread() { --liveThreads; }

bool InstallThread::isInstallRunning() { return installRunning.load(); }

int InstallThread::liveThreadCount() { return liveThreads.load(); }

void InstallThread::run() {
  result = install();
  NPP target = nullptr;
  const bool post = completions().finish(completionId, result, target);
  // With a page to tell, the install counts as running until its completion has run.
  if (!post) {
    installRunning.store(false);
    return;
  }
  NPN_PluginThreadAsyncCall(target, &InstallThread::pluginThreadCompletionCallback,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(completionId)));
}

void InstallThread::pluginThreadCompletionCallback(void* data) {
  std::unique_ptr<Completion> completion =
      completions().take(reinterpret_cast<uintptr_t>(data));
  if (!completion) return;
  // Cleared first, so a page that retries from its callback is not refused.
  installRunning.store(false);
  if (!completion->callback) return;
  std::vector<JsValue> args{JsValue::fromBool(completion->result)};
  try {
    (void)completion->callback->call(args);
  } catch (const JsValueException& e) {
    DLOG("Install callback failed: %s", e.getMessage().c_str());
  } catch (const JsException& e) {
    DLOG("Install callback failed: %s", e.getMessage().c_str());
  }
}

void InstallThread::instanceDestroyed(NPP instance) {
  // The installs' flags first, then the downloads: a download made in between is refused.
  // The callbacks are released here, on the main thread, once the registry's lock is given back.
  std::vector<std::unique_ptr<JsValue>> callbacks = completions().instanceDestroyed(instance);
  download_platform::instanceDestroyed(instance);
}

bool InstallThread::install() {
  std::string pluginDir;
  if (!tarsel_paths::getPluginDirectory(pluginDir)) {
    DLOG("Install failed - the plug-in directory is not available: %s", pluginDir.c_str());
    return false;
  }
  std::string logPath;
  osutil::concatPath(pluginDir, kInstallLogName, logPath);
  DLOG("Creating install log: %s", logPath.c_str());
  installLog.configure(kInstallLogMaxSize, kInstallLogRotations);
  (void)installLog.open(logPath);
  installLog.mark();
  TLOG(installLog)("Begin install.");

  bool ok = false;
  std::string packagePath;
  osutil::concatPath(pluginDir, kPackageName, packagePath);
  (void)deleteOldFiles();

  bool alreadyInstalled = false;
  if (!requestedVersion.components().empty()) {
    Version current;
    if (getCoreVersion(current)) {
      TLOG(installLog)("After deleting old files, currently installed core version: %s",
                       current.toString().c_str());
      if (current == requestedVersion) {
        TLOG(installLog)("We already have the desired version.");
        alreadyInstalled = true;
      }
    } else {
      TLOG(installLog)("After deleting old files, there is no core version currently installed.");
    }
  }

  if (alreadyInstalled) {
    ok = true;
  } else {
    do {
      const std::string packageUrl = installSiteBase + "/" + kPackageName;
      if (!http_download_file(packageUrl, packagePath, installLog, instance, downloadOptions)) {
        TLOG(installLog)("Install failed - unable to download install package.");
        break;
      }
      if (!verifyPackage(packageUrl, packagePath)) break;
      Version packageVersion;
      if (!getPackageVersion(packagePath, packageVersion)) {
        TLOG(installLog)(
            "Install failed - could not determine the version number of the downloaded "
            "package.");
        break;
      }
      if (!requestedVersion.components().empty() && !(packageVersion == requestedVersion)) {
        TLOG(installLog)("Install failed - the downloaded file is version %s, not %s as requested.",
                         packageVersion.toString().c_str(), requestedVersion.toString().c_str());
        break;
      }
      std::string installDir;
      (void)getInstallPath(packageVersion, installDir);
      if (!writeInstallPath(installDir)) {
        TLOG(installLog)("Unable to write install path to config file.");
        break;
      }
      if (osutil::pathExists(installDir) && !osutil::deleteTree(installDir)) {
        TLOG(installLog)("Unable to remove previously existing install destination: %s",
                         installDir.c_str());
        break;
      }
      if (!osutil::makeDirs(installDir)) {
        TLOG(installLog)("Unable to create install destination: %s", installDir.c_str());
        break;
      }
      TLOG(installLog)("Unzip file %s into directory %s.", packagePath.c_str(), installDir.c_str());
      int code = zip::unzip(packagePath.c_str(), installDir.c_str(), kExtractModeMask);
      if (!osutil::deleteFile(packagePath)) {
        TLOG(installLog)("Unable to delete file %s, %s.", packagePath.c_str(),
                         osutil::getLastError().c_str());
      }
      if (code != 0) {
        TLOG(installLog)("Install failed - error uncompressing file %s, zlib error code %d.",
                         packagePath.c_str(), code);
        break;
      }
      ok = true;
    } while (false);
  }

  TLOG(installLog)(ok ? "Install completed successfully." : "Install failed.");
  (void)installLog.close();
  return ok;
}

// The package is used only when its minisign signature, fetched from beside it, verifies
// against the key built into the plug-in. Both files are deleted when it does not.
bool InstallThread::verifyPackage(const std::string& packageUrl, const std::string& packagePath) {
  const std::string signatureUrl = packageUrl + kSignatureSuffix;
  const std::string signaturePath = packagePath + kSignatureSuffix;
  std::string error;
  package_signature::PublicKey key;
  bool verified = false;
  if (!http_download_file(signatureUrl, signaturePath, installLog, instance, downloadOptions)) {
    TLOG(installLog)("Unable to download the package signature.");
  } else if (!package_signature::trustedPublicKey(key, error) ||
             !package_signature::verifyFile(packagePath, signaturePath, key, error)) {
    TLOG(installLog)("Package signature check failed: %s", error.c_str());
  } else {
    verified = true;
    TLOG(installLog)("Package signature verified (key %s).",
                     package_signature::keyIdText(key.keyId).c_str());
  }
  (void)osutil::deleteFile(signaturePath);
  if (!verified) {
    (void)osutil::deleteFile(packagePath);
    TLOG(installLog)("Install failed - package signature is not valid.");
  }
  return verified;
}

bool InstallThread::getInstallPath(const Version& version, std::string& out) {
  std::string pluginDir;
  (void)tarsel_paths::getPluginDirectory(pluginDir);
  std::string name;
  formattstringA(name, "Core-%s", version.toString().c_str());
  osutil::concatPath(pluginDir, name, out);
  return true;
}

bool InstallThread::writeInstallPath(const std::string& installDirectory) {
  std::string path;
  (void)getCoreIniPath(path);
  if (path.empty()) return false;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "[install]\n");
  std::fprintf(file, "location=%s\n", installDirectory.c_str());
  std::fclose(file);
  return true;
}

bool InstallThread::getPackageVersion(const std::string& packagePath, Version& out) {
  zip::ScopedArchive archive(unzOpen64(packagePath.c_str()));
  if (archive.get() == nullptr) {
    TLOG(installLog)("Unable to open zip file: %s", packagePath.c_str());
    return false;
  }
  int err = unzLocateFile(archive.get(), kVersionEntry, /*case sensitive=*/1);
  if (err != UNZ_OK) {
    TLOG(installLog)("Unable to locate version.txt within zip file, zlib error %d.", err);
    return false;
  }
  unz_file_info64 info;
  err = unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) {
    TLOG(installLog)("Unable to get file info for version.ini with zip file, zlib error %d.", err);
    return false;
  }
  const ZPOS64_T size = info.uncompressed_size;
  std::unique_ptr<char[]> text(size < 0x7fffffff ? new (std::nothrow) char[size + 1] : nullptr);
  if (!text) {
    TLOG(installLog)("Out of memory!");
    return false;
  }
  err = unzOpenCurrentFile(archive.get());
  if (err != UNZ_OK) {
    TLOG(installLog)("Unable to open version.txt within zip file, zlib error %d.", err);
    return false;
  }
  int read = unzReadCurrentFile(archive.get(), text.get(), static_cast<unsigned>(size));
  if (read < 0 || static_cast<ZPOS64_T>(read) != size) {
    TLOG(installLog)("Unable to read from version.ini within zip file, zlib error %d.", read);
    unzCloseCurrentFile(archive.get());
    return false;
  }
  unzCloseCurrentFile(archive.get());
  text[size] = '\0';
  if (!out.parse(text.get())) {
    TLOG(installLog)("Bad version number in zip file: %s", text.get());
    return false;
  }
  return true;
}

bool InstallThread::deleteOldFiles() {
  TLOG(installLog)("About to delete old core directory.");
  std::string pluginDir;
  (void)tarsel_paths::getPluginDirectory(pluginDir);
  std::vector<std::string> doomed;
  std::string keepName;
  std::string oldDir;
  if (getCoreDirectory(oldDir, /*allowIncluded=*/false)) {
    TLOG(installLog)("Old core directory is: %s", oldDir.c_str());
    std::string head;
    osutil::splitPath(oldDir, head, keepName);
    if (isDeletableOldCore(oldDir, pluginDir)) {
      doomed.push_back(oldDir);
    } else {
      TLOG(installLog)("Old core directory is outside the plug-in directory, left in place: %s",
                       oldDir.c_str());
    }
  }
  std::vector<std::string> names;
  if (osutil::listDir(pluginDir, names)) {
    for (const std::string& name : names) {
      if (!hasCoreDirPrefix(name) || name == keepName) continue;
      std::string path;
      osutil::concatPath(pluginDir, name, path);
      doomed.push_back(path);
      TLOG(installLog)("Leftover core directory: %s", path.c_str());
    }
  }
  bool allDeleted = true;
  for (const std::string& path : doomed) {
    if (!deleteSubTree(path)) {
      TLOG(installLog)("Failed to delete directory: %s", path.c_str());
      allDeleted = false;
    }
  }
  return allDeleted;
}

bool InstallThread::deleteSubTree(const std::string& path) {
  struct stat st;
  const bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!isDir) {
    if (!osutil::deleteFile(path)) {
      TLOG(installLog)("Failed to remove file \"%s\", %s.", path.c_str(),
                       osutil::getLastError().c_str());
      return false;
    }
    return true;
  }
  bool entriesDeleted = true;
  std::vector<std::string> names;
  if (osutil::listDir(path, names)) {
    for (const std::string& name : names) {
      std::string child;
      osutil::concatPath(path, name, child);
      if (!deleteSubTree(child)) {
        entriesDeleted = false;
        break;
      }
    }
  }
  if (!osutil::deleteDir(path)) {
    TLOG(installLog)("Failed to remove directory \"%s\", %s.", path.c_str(),
                     osutil::getLastError().c_str());
    return false;
  }
  return entriesDeleted;
}
