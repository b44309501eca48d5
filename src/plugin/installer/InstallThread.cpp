#include "InstallThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "CoreDirectoryLock.h"
#include "CoreLocation.h"
#include "InstallState.h"
#include "PackageSignature.h"
#include "ScopedFd.h"
#include "TreeEmptier.h"
#include "download_file.h"
#include "formattstring.h"
#include "MainThreadPoster.h"
#include "osutil.h"
#include "tarsel_paths.h"
#include "zip.h"

#ifndef TARSEL_MAX_PACKAGE_BYTES
#define TARSEL_MAX_PACKAGE_BYTES (1ull << 30)
#endif
#ifndef TARSEL_MAX_UNPACKED_BYTES
// This is 8589934592 bytes, more than 32 bits hold, so a value set by the build needs a 64-bit
// type as well.
#define TARSEL_MAX_UNPACKED_BYTES (8ull << 30)
#endif
#ifndef TARSEL_MAX_PACKAGE_ENTRIES
#define TARSEL_MAX_PACKAGE_ENTRIES 200000ull
#endif

namespace {

constexpr char kThreadName[] = "Install";
constexpr char kInstallLogName[] = "install-core.log";
constexpr uint64_t kInstallLogMaxSize = 1048576;
constexpr int kInstallLogRotations = 2;
constexpr char kPackageName[] = "corepkg-osx.zip";
constexpr char kSignatureSuffix[] = ".minisig";
constexpr char kVersionEntry[] = "version.txt";
constexpr char kCoreDirPrefix[] = "Core-";
// Starts with the core prefix, so a staging directory left by a crash goes with the leftovers.
constexpr char kStagingTemplate[] = "Core-staging.XXXXXX";
constexpr char kStagingInfix[] = "staging.";
constexpr char kStagedCoreName[] = "core";
constexpr char kKeyFile[] = "Python/bin/plumocore";
constexpr char kStartupScript[] = "Code/tarsel/startup.py";
constexpr unsigned short kExtractModeMask = 0700;
constexpr uint64_t kMaxSignatureBytes = 64 * 1024;
constexpr size_t kMaxVersionFileBytes = 4096;
// Stands for a trusted comment without a version field (no real field holds a tab).
constexpr char kNoSignedVersion[] = "\t";

// Ignores case, so core-old matches as well as Core-1.9, while install-core.log does not because
// the prefix has to come first.
bool hasCoreDirPrefix(const std::string& name) {
  return name.size() >= std::strlen(kCoreDirPrefix) &&
         strncasecmp(name.c_str(), kCoreDirPrefix, std::strlen(kCoreDirPrefix)) == 0;
}

// Only what an install makes is a leftover: "Core-<version>" as an install names it, or a
// staging directory, and only a real directory (not a link). core-instance.json and the other
// files the plug-in and the cores write share the prefix and must stay.
bool isLeftoverName(const std::string& name) {
  if (!hasCoreDirPrefix(name)) return false;
  const std::string rest = name.substr(std::strlen(kCoreDirPrefix));
  if (rest.compare(0, std::strlen(kStagingInfix), kStagingInfix) == 0) return true;
  Version version;
  return version.parse(rest) && version.toString() == rest;
}

bool isLeftover(const std::string& pluginDir, const std::string& name) {
  if (!isLeftoverName(name)) return false;
  std::string path;
  osutil::concatPath(pluginDir, name, path);
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives an empty string when the path cannot be resolved, for instance because it doesn't exist.
// Callers have to allow for that: two unresolvable paths compare equal.
std::string realPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// core.ini is outside input: it may name any directory, through links too. The directory that
// holds the location is resolved first; the location is deletable only when that resolved
// place lies strictly inside the resolved plug-in directory. The location's own last component
// is not followed: a link there is removed as a link.
bool resolveDeletable(const std::string& location, const std::string& pluginDir,
                      std::string& resolved) {
  if (!osutil::pathIsAbsolute(location)) return false;
  std::string normal, head, tail;
  osutil::normPath(location, normal);
  // normPath drops the leading "/"; the parent must stay absolute to be resolved.
  osutil::splitPath("/" + normal, head, tail);
  if (tail.empty() || tail == "." || tail == "..") return false;
  const std::string base = realPath(pluginDir);
  const std::string parent = realPath(head);
  if (base.empty() || parent.empty()) return false;
  osutil::concatPath(parent, tail, resolved);
  return resolved != base && osutil::pathIsUnder(resolved, base);
}

// Removes name below the directory open on dirfd and everything under it, without following a
// link anywhere: each directory is opened with O_NOFOLLOW relative to its parent's descriptor,
// and entries are removed relative to it. shown is the path for log lines. notDirectory: the
// listing said it is no directory, so it is unlinked first (a directory put there meanwhile
// refuses that and is then removed as one).
bool removeAt(int dirfd, const std::string& name, const std::string& shown, Log& log,
              bool notDirectory = false) {
  if (notDirectory && ::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
  ScopedFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return true;
    if (errno != ENOTDIR && errno != ELOOP) {
      TLOG(log)("Failed to remove directory \"%s\", %s.", shown.c_str(),
                osutil::getLastError().c_str());
      return false;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      TLOG(log)("Failed to remove file \"%s\", %s.", shown.c_str(),
                osutil::getLastError().c_str());
      return false;
    }
    return true;
  }
  bool entriesRemoved = true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), &::closedir);
  if (dir) {
    (void)fd.release();  // the stream owns it now
    std::vector<std::pair<std::string, bool>> names;  // with: not a directory
    while (const struct dirent* entry = ::readdir(dir.get())) {
      const std::string child = entry->d_name;
      const bool notDirectory = entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN;
      if (child != "." && child != "..") names.emplace_back(child, notDirectory);
    }
    for (const auto& [child, notDirectory] : names) {
      if (!removeAt(::dirfd(dir.get()), child, shown + "/" + child, log, notDirectory)) {
        entriesRemoved = false;
        break;
      }
    }
  }
  dir.reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
    TLOG(log)("Failed to remove directory \"%s\", %s.", shown.c_str(),
              osutil::getLastError().c_str());
    return false;
  }
  return entriesRemoved;
}

bool removeTree(const std::string& path, Log& log) {
  std::string head, tail;
  osutil::splitPath(path, head, tail);
  if (tail.empty()) return false;
  const ScopedFd parent(::open(head.empty() ? "." : head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return true;
    TLOG(log)("Failed to remove directory \"%s\", %s.", path.c_str(),
              osutil::getLastError().c_str());
    return false;
  }
  // The files go first, by several threads; the walk then removes what is left and logs.
  const ScopedFd root(
      ::openat(parent.get(), tail.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.valid()) tree_emptier::unlinkFiles(root.get());
  return removeAt(parent.get(), tail, path, log);
}

// Up to max bytes of a regular file, opened without following a link.
bool readSmallRegularFile(const std::string& path, size_t max, std::string& text) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  text.assign(max, '\0');
  size_t filled = 0;
  while (ok && filled < max) {
    const ssize_t n = ::read(fd.get(), &text[filled], max - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  return ok;
}

// The failure codes a page is told (stable: pages branch on them).
constexpr char kReasonNetwork[] = "network";
constexpr char kReasonHttpStatus[] = "http-status";
constexpr char kReasonTooLarge[] = "too-large";
constexpr char kReasonBadSignature[] = "bad-signature";
constexpr char kReasonWrongVersion[] = "wrong-version";
constexpr char kReasonOlder[] = "older";
constexpr char kReasonDisk[] = "disk";
constexpr char kReasonBadPackage[] = "bad-package";
constexpr char kReasonOther[] = "failed";
// The phases a page is told.
constexpr char kPhaseDownload[] = "download";
constexpr char kPhaseVerify[] = "verify";
constexpr char kPhaseUnpack[] = "unpack";
constexpr char kPhaseSwitch[] = "switch";
// zip's code for a write that failed.
constexpr int kWriteFailedCode = -1;

const char* reasonOf(const DownloadFailure& failure) {
  switch (failure.kind) {
    case DownloadFailure::Kind::kHttpStatus:
      return kReasonHttpStatus;
    case DownloadFailure::Kind::kTooLarge:
      return kReasonTooLarge;
    case DownloadFailure::Kind::kDisk:
      return kReasonDisk;
    case DownloadFailure::Kind::kNone:
    case DownloadFailure::Kind::kNetwork:
      return kReasonNetwork;
  }
  return kReasonNetwork;
}

}  // namespace

// Logs a failure's line (at the caller's place) and keeps it, with its code, for the page.
#define INSTALL_FAILURE(code, ...)                   \
  do {                                               \
    std::string failureLine;                         \
    formattstringA(failureLine, __VA_ARGS__);        \
    TLOG(installLog)("%s", failureLine.c_str());     \
    setFailure(code, failureLine);                   \
  } while (0)

// The staging directory of one install: inside the plug-in directory (so the unpacked core
// reaches its place by rename, on the same file system) and of a name no other install uses.
// Removed, with whatever is left in it, when the install ends.
class InstallThread::Staging {
 public:
  explicit Staging(Log& log) : log_(log) {}
  ~Staging() { remove(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  [[nodiscard]] bool create(const std::string& pluginDir) {
    std::string pattern;
    osutil::concatPath(pluginDir, kStagingTemplate, pattern);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      formattstringA(failure, "Unable to create a staging directory in %s, %s.",
                     pluginDir.c_str(), osutil::getLastError().c_str());
      TLOG(log_)("%s", failure.c_str());
      return false;
    }
    dir = buffer.data();
    osutil::concatPath(dir, kPackageName, package);
    signature = package + kSignatureSuffix;
    osutil::concatPath(dir, kStagedCoreName, core);
    return true;
  }

  // May be called early, as switchToNewCore does; clearing dir turns the destructor's later call
  // into a no-op. If the removal fails, the directory's prefix lets the clean-up of a later
  // install find it.
  void remove() {
    if (dir.empty()) return;
    (void)removeTree(dir, log_);
    dir.clear();
  }

  std::string dir;
  std::string package;
  std::string signature;
  std::string core;  // the unpacked package; then, after an exchange, the previous core
  // The package's hash, taken while it downloaded (the signature check then need not read
  // it again).
  package_signature::FileHasher packageHasher;
  // The file the package was written to: the signature check, the version and the unpack all
  // read this one, whatever another process puts at its name.
  ScopedFd packageFile;
  std::string failure;  // why create failed

 private:
  Log& log_;
};

// Must have returned true before an InstallThread is constructed, because the constructor attaches
// to the reservation without checking it.
bool InstallThread::reserve() { return InstallState::get().reserve(); }

InstallThread::InstallThread(const std::string& installSiteBase, const Version& requestedVersion,
                             MainThreadPoster::Instance instance, Completion completion,
                             Progress progress)
    : Thread_posix(kThreadName, /*detached=*/true),
      instance(instance),
      result(false),
      installSiteBase(installSiteBase),
      requestedVersion(requestedVersion),
      limits_(defaultLimits()) {
  tellsProgress_ = static_cast<bool>(progress);
  generation = InstallState::get().attach(instance, std::move(completion), std::move(progress));
  const auto abandoned = std::make_shared<const MainThreadPoster::TaskOwner::Token>(
      InstallState::get().abandonedToken());
  limits_.package.abandoned = abandoned;
  limits_.signature.abandoned = abandoned;
  if (!tellsProgress_) return;
  // The download's events run on the main thread, where progress is told.
  const uint64_t of = generation;
  limits_.package.progress = [of](uint64_t written, int64_t total) {
    InstallState::get().progressed(of, {kPhaseDownload, static_cast<int64_t>(written), total});
  };
}

zip::UnzipProgress InstallThread::unpackProgress() {
  if (!tellsProgress_) return nullptr;
  const uint64_t of = generation;
  MainThreadPoster::Instance target = instance;
  return [of, target](uint64_t done, uint64_t total) {
    const InstallProgress now{kPhaseUnpack, static_cast<int64_t>(done),
                              static_cast<int64_t>(total)};
    (void)MainThreadPoster::post(target, [of, now] { InstallState::get().progressed(of, now); });
  };
}

void InstallThread::enterPhase(const char* phase) {
  if (!tellsProgress_) return;  // nothing is posted for a page that does not listen
  const uint64_t of = generation;
  const InstallProgress start{phase, 0, -1};
  (void)MainThreadPoster::post(instance,
                               [of, start] { InstallState::get().progressed(of, start); });
}

InstallThread::~InstallThread() { InstallState::get().threadGone(); }

NPP InstallThread::downloadKey() const {
  // The download files its events under the same key the completion is posted with.
  return static_cast<NPP>(const_cast<void*>(instance));
}

InstallThread::Limits InstallThread::defaultLimits() {
  Limits limits;
  limits.package.maxBytes = TARSEL_MAX_PACKAGE_BYTES;
  limits.signature.maxBytes = kMaxSignatureBytes;
  limits.unpacked.maxTotalBytes = TARSEL_MAX_UNPACKED_BYTES;
  limits.unpacked.maxEntries = TARSEL_MAX_PACKAGE_ENTRIES;
  limits.unpacked.checkFreeSpace = true;
  return limits;
}

bool InstallThread::isInstallRunning() { return InstallState::get().running(); }

int InstallThread::liveThreadCount() { return InstallState::get().liveThreads(); }

void InstallThread::setFailure(const char* reason, const std::string& text) {
  if (!outcome_.reason.empty()) return;  // the first is the most precise
  outcome_.reason = reason;
  outcome_.text = text;
}

bool InstallThread::launch(InstallThread* thread) {
  if (thread->start()) return true;
  MainThreadPoster::Instance ignored = nullptr;
  (void)InstallState::get().finish(thread->generation, InstallOutcome{false, kReasonOther, ""},
                                   ignored);
  (void)InstallState::get().takeCompletion(thread->generation);
  delete thread;
  return false;
}

void InstallThread::run() {
  result = install();
  if (result) {
    outcome_ = Outcome{true, "", ""};
  } else if (outcome_.reason.empty()) {
    setFailure(kReasonOther, "Install failed.");
  }
  MainThreadPoster::Instance target = nullptr;
  if (InstallState::get().finish(generation, outcome_, target)) {
    const uint64_t posted = generation;
    if (!MainThreadPoster::post(target, [posted] { complete(posted); })) {
      DLOG("Unable to post the install's completion to the main thread.");
      (void)InstallState::get().takeCompletion(posted);
    }
  }
  if (deletedPackage_.valid()) {
    // On a processor shared with the main thread, the page hears of the outcome first.
    (void)::sched_yield();
    (void)deletedPackage_.close();
  }
}

void InstallThread::complete(uint64_t generation) {
  InstallState::Completion completion = InstallState::get().takeCompletion(generation);
  if (!completion.done) return;
  completion.done(completion.outcome);
}

void InstallThread::instanceDestroyed(MainThreadPoster::Instance instance) {
  // The install's flag first, then the downloads: a download made in between is refused.
  InstallState::get().instanceGone(instance);
}

bool InstallThread::install() {
  if (!openInstallLog()) return false;
  TLOG(installLog)("Begin install.");
  std::string currentDir;
  if (!getCoreDirectory(currentDir, /*allowIncluded=*/false)) currentDir.clear();
  (void)deleteOldFiles(currentDir, "", /*beforeSwitch=*/true);
  bool ok = alreadyInstalled();
  if (!ok) {
    Staging staging(installLog);
    ok = (staging.create(pluginDir_) || (setFailure(kReasonDisk, staging.failure), false)) &&
         download(staging) && verifyPackage(staging) &&
         checkPackageVersion(staging) && unpack(staging) && checkUnpackedCore(staging) &&
         switchToNewCore(staging);
  }
  TLOG(installLog)(ok ? "Install completed successfully." : "Install failed.");
  (void)installLog.close();
  return ok;
}

bool InstallThread::openInstallLog() {
  if (!tarsel_paths::getPluginDirectory(pluginDir_)) {
    DLOG("Install failed - the plug-in directory is not available: %s", pluginDir_.c_str());
    setFailure(kReasonDisk,
               "Install failed - the plug-in directory is not available: " + pluginDir_);
    return false;
  }
  std::string logPath;
  osutil::concatPath(pluginDir_, kInstallLogName, logPath);
  DLOG("Creating install log: %s", logPath.c_str());
  installLog.configure(kInstallLogMaxSize, kInstallLogRotations);
  (void)installLog.open(logPath);
  installLog.mark();
  return true;
}

bool InstallThread::alreadyInstalled() {
  // Without a requested version there is nothing to compare, so the package is downloaded even if
  // the same version is installed.
  if (requestedVersion.components().empty()) return false;
  Version current;
  if (!getCoreVersion(current)) {
    TLOG(installLog)("After deleting old files, there is no core version currently installed.");
    return false;
  }
  TLOG(installLog)("After deleting old files, currently installed core version: %s",
                   current.toString().c_str());
  if (!(current == requestedVersion)) return false;
  TLOG(installLog)("We already have the desired version.");
  return true;
}

bool InstallThread::download(Staging& staging) {
  enterPhase(kPhaseDownload);
  const std::string packageUrl = installSiteBase + "/" + kPackageName;
  DownloadOptions options = limits_.package;
  staging.packageHasher.restart();
  options.onBody = [&staging](uint64_t offset, const char* data, size_t size) {
    if (offset == 0) staging.packageHasher.restart();
    staging.packageHasher.update(data, size);
  };
  DownloadFailure failure;
  if (!http_download_file(packageUrl, staging.package, installLog, downloadKey(), options,
                          &failure, &staging.packageFile)) {
    setFailure(reasonOf(failure), failure.text);
    INSTALL_FAILURE(kReasonNetwork, "Install failed - unable to download install package.");
    return false;
  }
  return true;
}

// The package is used only when its minisign signature, fetched from beside it, verifies
// against the key built into the plug-in, and its trusted comment names this package's file.
// The version it names is kept for checkPackageVersion.
bool InstallThread::verifyPackage(Staging& staging) {
  enterPhase(kPhaseVerify);
  const std::string signatureUrl = installSiteBase + "/" + kPackageName + kSignatureSuffix;
  std::string error;
  std::string comment;
  package_signature::PublicKey key;
  bool verified = false;
  DownloadFailure failure;
  if (!http_download_file(signatureUrl, staging.signature, installLog, downloadKey(),
                          limits_.signature, &failure)) {
    // A site without a signature serves an unsigned package.
    setFailure(failure.kind == DownloadFailure::Kind::kHttpStatus ||
                       failure.kind == DownloadFailure::Kind::kTooLarge
                   ? kReasonBadSignature
                   : reasonOf(failure),
               failure.text);
    TLOG(installLog)("Unable to download the package signature.");
  } else if (!package_signature::trustedPublicKey(key, error) ||
             !package_signature::verifyDescriptorWithHash(
                 staging.packageFile.get(), staging.package, staging.packageHasher.finish(),
                 staging.signature, key, error, comment)) {
    INSTALL_FAILURE(kReasonBadSignature, "Package signature check failed: %s", error.c_str());
  } else {
    verified = true;
    TLOG(installLog)("Package signature verified (key %s).",
                     package_signature::keyIdText(key.keyId).c_str());
  }
  if (!verified) {
    INSTALL_FAILURE(kReasonBadSignature, "Install failed - package signature is not valid.");
    return false;
  }
  std::string file;
  if (!package_signature::commentField(comment, "file", file) || file != kPackageName) {
    INSTALL_FAILURE(kReasonBadSignature,
                    "Install failed - the signature is not for %s (trusted comment: %s).",
                     kPackageName, comment.c_str());
    return false;
  }
  if (!package_signature::commentField(comment, "version", signedVersion_)) {
    signedVersion_ = kNoSignedVersion;
  }
  if (afterVerifyForTesting()) afterVerifyForTesting()(staging.package);
  return true;
}

std::function<void(const std::string&)>& InstallThread::afterVerifyForTesting() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool InstallThread::checkPackageVersion(const Staging& staging) {
  if (!packageVersionOf(staging.packageFile.get(), staging.package, packageVersion_)) {
    INSTALL_FAILURE(kReasonBadPackage,
        "Install failed - could not determine the version number of the downloaded package.");
    return false;
  }
  if (signedVersion_ == kNoSignedVersion) {
    INSTALL_FAILURE(kReasonBadSignature,
                    "Install failed - the package signature names no version.");
    return false;
  }
  Version signedVersion;
  if (!signedVersion.parse(signedVersion_) || !signedVersion.isIdenticalTo(packageVersion_)) {
    INSTALL_FAILURE(kReasonBadSignature,
                    "Install failed - the package is version %s, but its signature names %s.",
                     packageVersion_.toString().c_str(), signedVersion_.c_str());
    return false;
  }
  if (!requestedVersion.components().empty() && !(packageVersion_ == requestedVersion)) {
    INSTALL_FAILURE(kReasonWrongVersion,
                    "Install failed - the downloaded file is version %s, not %s as requested.",
                     packageVersion_.toString().c_str(), requestedVersion.toString().c_str());
    return false;
  }
  Version installed;
  if (getCoreVersion(installed) && packageVersion_.isOlderThan(installed)) {
    INSTALL_FAILURE(kReasonOlder, "Install failed - package is older than the installed core.");
    return false;
  }
  (void)getInstallPath(packageVersion_, installDir_);
  return true;
}

bool InstallThread::unpack(Staging& staging) {
  enterPhase(kPhaseUnpack);
  if (::mkdir(staging.core.c_str(), 0700) != 0) {
    INSTALL_FAILURE(kReasonDisk, "Unable to create install destination: %s", staging.core.c_str());
    return false;
  }
  TLOG(installLog)("Unzip file %s into directory %s.", staging.package.c_str(),
                   staging.core.c_str());
  const int code = zip::unzip(staging.packageFile.get(), staging.core.c_str(), kExtractModeMask,
                              limits_.unpacked, unpackProgress());
  if (!osutil::deleteFile(staging.package)) {
    TLOG(installLog)("Unable to delete file %s, %s.", staging.package.c_str(),
                     osutil::getLastError().c_str());
  }
  // Its name is gone; its blocks are freed by the last close, which takes milliseconds for a
  // large package and can wait until the page has been told.
  deletedPackage_ = std::move(staging.packageFile);
  if (code == zip::kTooLarge) {
    INSTALL_FAILURE(kReasonTooLarge,
                    "The package holds more than %llu entries or unpacks to more than %llu "
                     "bytes.",
                     static_cast<unsigned long long>(limits_.unpacked.maxEntries),
                     static_cast<unsigned long long>(limits_.unpacked.maxTotalBytes));
  } else if (code == zip::kNoSpace) {
    INSTALL_FAILURE(kReasonDisk,
                    "Not enough free space in %s to unpack the package.", pluginDir_.c_str());
  }
  if (code != 0) {
    INSTALL_FAILURE(code == kWriteFailedCode ? kReasonDisk : kReasonBadPackage,
                    "Install failed - error uncompressing file %s, zlib error code %d.",
                     staging.package.c_str(), code);
    return false;
  }
  return true;
}

// What was unpacked must be a startable core of the signed version before anything switches.
bool InstallThread::checkUnpackedCore(const Staging& staging) {
  std::string keyFile, versionFile, text;
  osutil::concatPath(staging.core, kKeyFile, keyFile);
  osutil::concatPath(staging.core, kVersionEntry, versionFile);
  Version unpacked;
  struct stat st;
  if (::lstat(keyFile.c_str(), &st) != 0) {
    INSTALL_FAILURE(kReasonBadPackage,
                    "Install failed - the unpacked package has no %s.", kKeyFile);
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    INSTALL_FAILURE(kReasonBadPackage,
                    "Install failed - %s in the unpacked package is not an executable file.",
                     kKeyFile);
    return false;
  }
  if (!startupScriptIsAFile(staging.core)) return false;
  if (!readSmallRegularFile(versionFile, kMaxVersionFileBytes, text) ||
      !unpacked.parse(text.c_str()) || !unpacked.isIdenticalTo(packageVersion_)) {
    INSTALL_FAILURE(kReasonBadPackage,
                    "Install failed - the unpacked package does not hold version %s.",
                     packageVersion_.toString().c_str());
    return false;
  }
  return true;
}

// The startup script a start would pick (the first of its names that is there) must be a
// file the interpreter can open; a package without one installs as before.
bool InstallThread::startupScriptIsAFile(const std::string& coreDir) {
  std::string base;
  osutil::concatPath(coreDir, kStartupScript, base);
  for (const char* suffix : {"", "c", "o"}) {
    const std::string candidate = base + suffix;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return true;
    INSTALL_FAILURE(kReasonBadPackage,
                    "Install failed - the startup script in the unpacked package is not a "
                     "regular file: %s", candidate.c_str());
    return false;
  }
  return true;
}

// Moves the unpacked core to its directory, records it in core.ini, and only then deletes
// what it replaced. A failure before core.ini is written puts everything back.
bool InstallThread::switchToNewCore(Staging& staging) {
  enterPhase(kPhaseSwitch);
  std::string previousDir;
  if (!getCoreDirectory(previousDir, /*allowIncluded=*/false)) previousDir.clear();
  bool exchanged = false;
  if (!placeCore(staging, exchanged)) return false;
  if (!writeInstallPath(installDir_)) {
    INSTALL_FAILURE(kReasonDisk, "Unable to write install path to config file.");
    unplaceCore(staging, exchanged);
    return false;
  }
  staging.remove();  // with an exchange, it holds the previous core
  (void)deleteOldFiles(installDir_, previousDir == installDir_ ? std::string() : previousDir,
                       /*beforeSwitch=*/false);
  return true;
}

// The new core at installDir_. A directory already there (the same version again) is
// exchanged with it in one step, so it is never missing; the previous one is then at
// staging.core.
bool InstallThread::placeCore(Staging& staging, bool& exchanged) {
  exchanged = false;
  struct stat st;
  const bool present = ::lstat(installDir_.c_str(), &st) == 0;
  // A directory of that name may be in use (the current core, or one left because it was): the
  // two are exchanged in one step, so a core running from it finds the same version's files.
  if (present && S_ISDIR(st.st_mode)) {
    if (::renameat2(AT_FDCWD, staging.core.c_str(), AT_FDCWD, installDir_.c_str(),
                    RENAME_EXCHANGE) == 0) {
      exchanged = true;
      return true;
    }
    INSTALL_FAILURE(kReasonDisk,
                    "Unable to replace the install destination %s, %s.", installDir_.c_str(),
                     osutil::getLastError().c_str());
    return false;
  }
  if (present && !deleteSubTree(installDir_)) {
    INSTALL_FAILURE(kReasonDisk, "Unable to remove previously existing install destination: %s",
                     installDir_.c_str());
    return false;
  }
  if (::rename(staging.core.c_str(), installDir_.c_str()) != 0) {
    INSTALL_FAILURE(kReasonDisk, "Unable to create install destination: %s", installDir_.c_str());
    return false;
  }
  return true;
}

void InstallThread::unplaceCore(Staging& staging, bool exchanged) {
  // Exchanging a second time restores both places. Without an exchange, the new core moves back
  // into staging and is deleted with it.
  if (exchanged) {
    (void)::renameat2(AT_FDCWD, staging.core.c_str(), AT_FDCWD, installDir_.c_str(),
                      RENAME_EXCHANGE);
    return;
  }
  (void)::rename(installDir_.c_str(), staging.core.c_str());
}

bool InstallThread::getInstallPath(const Version& version, std::string& out) {
  std::string pluginDir;
  (void)tarsel_paths::getPluginDirectory(pluginDir);
  std::string name;
  // A version printed as 1.2.3 gives Core-1.2.3. The name has to start with kCoreDirPrefix, or
  // later clean-ups would not find the directory.
  formattstringA(name, "Core-%s", version.toString().c_str());
  osutil::concatPath(pluginDir, name, out);
  return true;
}

bool InstallThread::writeInstallPath(const std::string& installDirectory) {
  return writeCoreIni(installDirectory);
}

bool InstallThread::getPackageVersion(const std::string& packagePath, Version& out) {
  const ScopedFd fd(::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    TLOG(installLog)("Unable to open zip file: %s", packagePath.c_str());
    return false;
  }
  return packageVersionOf(fd.get(), packagePath, out);
}

bool InstallThread::packageVersionOf(int packageFd, const std::string& packagePath,
                                     Version& out) {
  const int fd = packageFd;
  zip::ScopedArchive archive(zip::openArchive(fd));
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

bool InstallThread::deleteOldFiles(const std::string& keepDir, const std::string& oldDir,
                                   bool beforeSwitch) {
  if (beforeSwitch) {
    TLOG(installLog)("About to delete old core directory.");
    if (!keepDir.empty()) TLOG(installLog)("Old core directory is: %s", keepDir.c_str());
  }
  std::vector<std::string> doomed;
  std::string head, keepName, oldResolved;
  osutil::splitPath(keepDir, head, keepName);
  if (!oldDir.empty()) {
    if (resolveDeletable(oldDir, pluginDir_, oldResolved)) {
      doomed.push_back(oldResolved);
      TLOG(installLog)("Deleting the previous core directory: %s", oldDir.c_str());
    } else {
      TLOG(installLog)("Old core directory is outside the plug-in directory, left in place: %s",
                       oldDir.c_str());
    }
  }
  const std::string base = realPath(pluginDir_);
  std::vector<std::string> names;
  if (osutil::listDir(pluginDir_, names)) {
    for (const std::string& name : names) {
      if (name == keepName || !isLeftover(pluginDir_, name)) continue;
      std::string path, resolved;
      osutil::concatPath(pluginDir_, name, path);
      osutil::concatPath(base, name, resolved);
      if (resolved == oldResolved) continue;
      doomed.push_back(path);
      TLOG(installLog)("Leftover core directory: %s", path.c_str());
    }
  }
  bool allDeleted = true;
  for (const std::string& path : doomed) {
    // A core of any process started from it holds its lock shared for as long as it runs.
    ScopedFd held;
    if (core_directory_lock::exclusive(path, held) == core_directory_lock::Result::kBusy) {
      TLOG(installLog)("Old core directory is in use, left for a later install: %s",
                       path.c_str());
      continue;
    }
    if (!deleteSubTree(path)) {
      TLOG(installLog)("Failed to delete directory: %s", path.c_str());
      allDeleted = false;
    }
  }
  return allDeleted;
}

bool InstallThread::deleteSubTree(const std::string& path) { return removeTree(path, installLog); }
