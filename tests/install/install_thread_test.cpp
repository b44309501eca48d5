// Whole installs: Plugin.installCore on a page served by a real HTTP server on 127.0.0.1,
// packages built and signed by tools/corepkg with the build's key, the install thread and the
// download's loader thread running, results reaching the page through the test browser.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InstallThread.h"
#include "PackageSignature.h"
#include "file_size_limit.h"
#include "install_browser_support.h"
#include "tarsel_paths.h"

using install_test::ZipEntry;
using install_test::contains;
using install_test::exists;
using install_test::listNames;
using testbrowser::ObjectRef;
using testbrowser::Value;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Handed to minisign's -s option and to the publishing tool, so it is the path of a key file. When
// it is empty, SetUp skips the test, because publishZip would take the empty string as "leave
// unsigned".
const std::string kSecretKey = TARSEL_CORE_TEST_SECRET_KEY;

// The install log's messages, with the staging directory's random part as "*".
std::vector<std::string> logMessages(const std::string& path) {
  return install_test::withoutStagingNames(install_test::logMessages(path));
}

// The version.txt entry's text, trimmed as the plug-in parses it; null without one.
const char* versionOf(const std::vector<ZipEntry>& entries, std::string& text) {
  for (const ZipEntry& e : entries) {
    if (e.name != "version.txt") continue;
    // The first line counts: "1.0.177\nbeta\n" gives "1.0.177". Without a newline, find returns
    // npos and substr takes the whole text.
    text = e.data.substr(0, e.data.find('\n'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // The pointer leads into the caller's string, so that string has to outlive the use of the
    // result.
    return text.c_str();
  }
  return nullptr;
}

// Builds a Unix regular file entry by default; callers change the remaining fields of the result
// for stored, damaged or oversized entries.
ZipEntry entry(const std::string& name, const std::string& data, unsigned mode = 0100644) {
  ZipEntry e;
  e.name = name;
  e.data = data;
  e.mode = mode;
  return e;
}

// A core package's usual content, with the given version.txt.
std::vector<ZipEntry> coreEntries(const std::string& versionText) {
  // The order matters to callers: one test changes element 2, lib/core.py, by index. The execute
  // bits on plumocore matter too, since an install refuses a package whose plumocore is not
  // executable.
  return {entry("version.txt", versionText), entry("Python/bin/plumocore", "#!/bin/sh\n", 0100755),
          entry("lib/core.py", "print('core')\n")};
}

// Drives one install at a time through a test browser. The usual order is to publish a site, open
// a page in it, call installCore and wait for the callback; install() does the last three. A data
// home must be in use before a page is opened, because useDataHome is what creates the browser.
class InstallTest : public install_test::ServedSiteTest {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, so leaveDataHome has to cope with a browser and an
    // environment that were never set up.
    if (kSecretKey.empty()) GTEST_SKIP() << "built with a product key: no key to sign with";
    ASSERT_TRUE(server_->ok());
    useDataHome(home_.path());
  }

  void TearDown() override { leaveDataHome(); }

  // An install outlives its page until its thread ends: the next test's environment must not
  // change under it.
  static void waitForInstallEnd() {
    // Both the running flag and the count of live threads have to clear. The deadline keeps a
    // stuck thread from hanging the whole test program; the checks after the loop then report
    // which of the two did not clear.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((InstallThread::isInstallRunning() || InstallThread::liveThreadCount() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(InstallThread::isInstallRunning()) << "an install thread did not end";
    EXPECT_EQ(InstallThread::liveThreadCount(), 0) << "an install thread did not end";
  }

  // Closes the page and the browser and waits for the install before the data home goes.
  void leaveDataHome() {
    // The order matters. The object references go before the browser they came from, the install
    // thread is awaited while XDG_DATA_HOME still has its value, and the cached directory is reset
    // last, so that the next lookup starts from the new environment.
    plugin_ = ObjectRef();
    callback_ = ObjectRef();
    browser_.reset();
    waitForInstallEnd();
    env_.reset();
    tarsel_paths::resetWritableDirectoryCacheForTesting();
  }

  void useDataHome(const std::string& dataHome) {
    // The old home is left first, so this can be called repeatedly within a test. The new browser
    // is created once the variable is set, so the plug-in starts with the new data home.
    leaveDataHome();
    env_ = std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", dataHome);
    browser_ = std::make_unique<testbrowser::Browser>(testsupport::linkedOptions());
  }

  // A page at <server>/<page> with the plug-in on it.
  void openPage(const std::string& page) {
    // Each call adds an instance and replaces plugin_ and callback_, so the calls recorded for
    // callback_ start out empty. instance_ points at an object held by browser_ and must not be
    // used once the browser is reset or the instance destroyed. A failed ASSERT here leaves this
    // method, not the test that called it.
    testbrowser::InstanceOptions options;
    options.pageUrl = server_->url(page);
    instance_ = &browser_->createInstance(options);
    plugin_ = instance_->scriptableObject();
    ASSERT_TRUE(plugin_);
    callback_ = browser_->newFunction();
  }

  // This and the paths built on it follow home_, not the directory last given to useDataHome. A
  // test that switches to a data home of its own has to build its paths from that.
  std::string pluginDir() const { return home_ / "Tarsel/Plugin"; }
  std::string inPlugin(const std::string& name) const { return pluginDir() + "/" + name; }
  std::string installLog() const { return inPlugin("install-core.log"); }
  std::string siteDir(const std::string& site) const { return *www_ / site; }
  // The paths of the install's own files, with the staging directory's random part as "*".
  std::string staging() const { return inPlugin("Core-staging.*"); }
  std::string package() const { return staging() + "/corepkg-osx.zip"; }
  std::string signature() const { return package() + ".minisig"; }
  std::string stagedCore() const { return staging() + "/core"; }

  // Nothing of an install is left: no staging directory, no package, no lock file.
  void expectNoStaging(const std::string& dir) const {
    // rfind with position 0 matches at the start of the name, so a result of 0 means the name has
    // that prefix. "core.ini." with its final dot catches temporary copies such as
    // "core.ini.Xy34Zw" while core.ini itself passes. A missing directory lists no names and
    // passes too.
    for (const std::string& name : listNames(dir)) {
      EXPECT_NE(0u, name.rfind("Core-staging.", 0)) << name;
      EXPECT_NE(0u, name.rfind("corepkg-osx.zip", 0)) << name;
      EXPECT_NE("install-core.lock", name);
      EXPECT_NE(0u, name.rfind("core.ini.", 0)) << name;
    }
  }
  void expectNoStaging() const { expectNoStaging(pluginDir()); }

  // Builds and signs a package from a core directory with the publishing tool.
  void publishWithTool(const std::string& site, const std::string& version) {
    // The core directory is temporary and goes away on return; what stays is the tool's output in
    // the site directory. The version reaches the tool through version.txt, not through an
    // argument.
    TempDir core;
    ASSERT_EQ(0, ::mkdir((core / "Python").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((core / "Python/bin").c_str(), 0755));
    ASSERT_TRUE(writeFile(core / "version.txt", version + "\n"));
    ASSERT_TRUE(writeFile(core / "Python/bin/plumocore", "#!/bin/sh\n"));
    ASSERT_EQ(0, ::chmod((core / "Python/bin/plumocore").c_str(), 0755));
    std::string out;
    ASSERT_EQ(0, install_test::run({install_test::python(), install_test::corepkgTool(), "build",
                                    core.path(), siteDir(site), "--secret-key", kSecretKey},
                                   &out))
        << out;
  }

  // A package of exactly these entries, signed with secretKey ("" = unsigned).
  void publishZip(const std::string& site, const std::vector<ZipEntry>& entries,
                  const std::string& secretKey = kSecretKey) {
    // The directory must not exist yet, so a site name can be published this way once per web
    // root; a second mkdir would fail the test.
    ASSERT_EQ(0, ::mkdir(siteDir(site).c_str(), 0755));
    const std::string zip = siteDir(site) + "/corepkg-osx.zip";
    ASSERT_TRUE(install_test::writeZip(zip, entries));
    if (!secretKey.empty()) {
      // Holds the text that versionOf's result points into until signPackage has used it. Entries
      // without a version.txt give null, and the trusted comment then names no version.
      std::string version;
      ASSERT_TRUE(install_test::signPackage(zip, secretKey, versionOf(entries, version)));
    }
  }

  testbrowser::CallResult callInstallCore(const std::vector<Value>& args) {
    return browser_->invoke(plugin_, "installCore", args);
  }

  // Plugin.installCore(callback[, version]) on <site>/index.html; the callback's argument.
  bool install(const std::string& site, const char* version = nullptr) {
    // Opens a fresh page for each install, so the callback inspected below belongs to this request
    // alone. The immediate result says just that the request was accepted; the outcome comes later
    // as the callback's argument, which is what this method returns.
    openPage(site + "/index.html");
    std::vector<Value> args{Value(callback_)};
    if (version != nullptr) args.push_back(Value(version));
    testbrowser::CallResult r = callInstallCore(args);
    EXPECT_EQ(Value(true), r.value) << r;
    return waitForCallback();
  }

  const std::vector<std::vector<Value>>& callbackCalls() {
    // Pumping first delivers a call that is already queued, so an empty result means that none was
    // waiting either.
    browser_->pump();
    return browser_->callsOf(callback_);
  }

  bool waitForCallback() {
    // Calls from the install's threads reach the page when this thread pumps the browser, so a
    // plain sleep would never see them. After a timeout the list is empty, and the size check
    // below reports that before an element is read.
    EXPECT_TRUE(browser_->pumpUntil([&] { return !browser_->callsOf(callback_).empty(); },
                                    std::chrono::seconds(120)));
    const auto& calls = browser_->callsOf(callback_);
    // Cleared first, so that after a success both are empty and the text of an earlier failure
    // cannot be taken for this one's.
    reason_.clear();
    reasonText_.clear();
    // true alone; false with the failure's code and its log line.
    if (calls.size() != 1 || calls[0].empty() || !calls[0][0].isBool() ||
        calls[0].size() != (calls[0][0].asBool() ? 1u : 3u)) {
      ADD_FAILURE() << "the callback was not called once with true, or false and a reason";
      return false;
    }
    if (calls[0].size() == 3) {
      if (!calls[0][1].isString() || !calls[0][2].isString()) {
        ADD_FAILURE() << "the reason and its text are not strings";
        return false;
      }
      reason_ = calls[0][1].asString();
      reasonText_ = calls[0][2].asString();
    }
    return calls[0][0].asBool();
  }

  std::string url(const std::string& site, const std::string& name) const {
    return server_->url(site + "/" + name);
  }

  std::string trustedKeyId() const {
    // The key ID is read from the plug-in's own trusted key, so the expected log lines follow
    // whichever key the build uses.
    package_signature::PublicKey key;
    std::string error;
    EXPECT_TRUE(package_signature::trustedPublicKey(key, error)) << error;
    return package_signature::keyIdText(key.keyId);
  }

  // The log lines of a verified download of site's package.
  std::vector<std::string> verifiedDownload(const std::string& site) const {
    // The package comes first and its signature second, each with its own completion line, and the
    // check follows when both are there. The paths carry "*" for the random part, so they match
    // lines that have gone through logMessages.
    return {"Downloading file " + url(site, "corepkg-osx.zip") + " to " + package() + ".",
            "Download complete.",
            "Downloading file " + url(site, "corepkg-osx.zip.minisig") + " to " + signature() + ".",
            "Download complete.",
            "Package signature verified (key " + trustedKeyId() + ")."};
  }

  std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::string coreIniNaming(const std::string& dir) const {
    // This is the whole file, byte for byte. Tests compare it with core.ini as written by an
    // install, and also write it themselves to set up an earlier core.
    return "[install]\nlocation=" + dir + "\n";
  }

  ObjectRef plugin_;
  ObjectRef callback_;
  std::string reason_;      // of the last failed install's callback
  std::string reasonText_;
};

TEST_F(InstallTest, RequestedVersionIsInstalled) {
  publishWithTool("exact", "1.0.177");
  EXPECT_TRUE(install("exact", "1.0.177"));
  const std::string core = inPlugin("Core-1.0.177");
  // The complete log is compared, so an added, missing or reordered line fails the test.
  EXPECT_EQ(concat(concat({"Begin install.", "About to delete old core directory.",
                           "After deleting old files, there is no core version currently "
                           "installed."},
                          verifiedDownload("exact")),
                   {"Unzip file " + package() + " into directory " + stagedCore() + ".",
                    "Install completed successfully."}),
            logMessages(installLog()));
  EXPECT_EQ(coreIniNaming(core), readFile(inPlugin("core.ini")));
  EXPECT_EQ("1.0.177\n", readFile(core + "/version.txt"));
  struct stat st;
  ASSERT_EQ(0, ::stat((core + "/Python/bin/plumocore").c_str(), &st));
  // The package records mode 0755, and the installed file keeps the owner's bits alone. The mask
  // 07777 drops the file type but keeps the set-id and sticky bits, so one of those would show up
  // here.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  std::vector<std::string> names = listNames(pluginDir());
  // plugin.log is taken out before the comparison, so it may be there or not; each other name in
  // the directory has to be expected.
  names.erase(std::remove(names.begin(), names.end(), "plugin.log"), names.end());
  EXPECT_EQ((std::vector<std::string>{"Core-1.0.177", "core.ini", "install-core.log"}), names);
  expectNoStaging();
  // The lines come from the install thread and name its module.
  const std::string line = install_test::logLineWith(installLog(), "Begin install.");
  EXPECT_NE(std::string::npos, line.find(">Install] plugin/InstallThread.cpp, install (")) << line;
  EXPECT_FALSE(InstallThread::isInstallRunning());
}

TEST_F(InstallTest, WithoutVersionThePackageIsAlwaysInstalled) {
  publishWithTool("any", "1.0.177");
  EXPECT_TRUE(install("any"));
  EXPECT_TRUE(install_test::exists(inPlugin("Core-1.0.177/Python/bin/plumocore")));
  std::vector<std::string> lines = logMessages(installLog());
  // With a requested version this line is logged when no core is left, as the first test shows; a
  // request without one must not log it.
  EXPECT_FALSE(contains(lines, "After deleting old files, there is no core version currently "
                               "installed."));
}

// A "/" in the query or the fragment is no part of the page's directory: the package comes
// from the directory of the page itself.
TEST_F(InstallTest, HashRoutedAndQueryPagesInstallFromTheirDirectory) {
  publishWithTool("routed", "1.0.177");
  // In "routed/index.html#/inbox" the last slash belongs to the fragment. Cutting there would look
  // for the package below "index.html#", so the query and fragment have to go before the directory
  // is taken. The third page has no file name and a query that looks like another host.
  const char* pages[] = {"routed/index.html#/inbox", "routed/index.html?next=/inbox",
                         "routed/?u=//evil.example#/a/b"};
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    // The page is opened directly because install() would append "/index.html" to the site.
    openPage(page);
    ASSERT_EQ(Value(true), callInstallCore({Value(callback_)}).value);
    EXPECT_TRUE(waitForCallback());
    EXPECT_TRUE(contains(logMessages(installLog()),
                         "Downloading file " + url("routed", "corepkg-osx.zip") + " to " +
                             package() + "."));
    EXPECT_EQ(coreIniNaming(inPlugin("Core-1.0.177")), readFile(inPlugin("core.ini")));
  }
}

// An update deletes the core it replaced as that core, and says so; nothing claims it lies
// outside the plug-in directory.
TEST_F(InstallTest, UpdateDeletesThePreviousCoreAndLogsIt) {
  publishWithTool("upd-old", "1.0.177");
  ASSERT_TRUE(install("upd-old"));
  // The second package has to be the newer one, since an install refuses a package older than the
  // installed core.
  publishWithTool("upd-new", "1.0.178");
  ASSERT_TRUE(install("upd-new"));
  const std::vector<std::string> lines = logMessages(installLog());
  const std::string previous = inPlugin("Core-1.0.177");
  EXPECT_TRUE(contains(lines, "Deleting the previous core directory: " + previous));
  // The replaced core is named by core.ini, so it is reported once as the previous core and not a
  // second time by the search for leftovers.
  EXPECT_FALSE(contains(lines, "Leftover core directory: " + previous));
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find("outside the plug-in directory")) << line;
  }
  EXPECT_FALSE(exists(previous));
}

// The callback's onprogress hears each phase as it starts, and the bytes of the download and
// of the unpack, before the outcome; a failed install stops telling at its failing phase.
// The download's total is the length the server announced (-1 without one), the unpack's the
// sum of the entries' sizes; a phase with a known total ends with all of it done.
TEST_F(InstallTest, ProgressIsToldByPhaseBeforeTheOutcome) {
  std::vector<ZipEntry> entries = coreEntries("1.0.177");
  entries.push_back(entry("lib/big.bin", std::string(3u << 20, 'x'), 0100644));
  entries.back().stored = true;  // megabytes on the wire
  publishZip("progress", entries);
  const double packageSize =
      static_cast<double>(readFile(siteDir("progress") + "/corepkg-osx.zip").size());
  double unpackedSize = 0;
  // The four entries hold 7, 10, 14 and 3145728 bytes, so the unpack's total is 3145759.
  for (const ZipEntry& e : entries) unpackedSize += static_cast<double>(e.data.size());
  struct Case {
    const char* page;
    std::vector<std::string> phases;
    bool installed;
    double downloadTotal;  // -1: not announced
  };
  // The second page reaches the same package through the "unsized" path, where the total stays -1
  // although the install succeeds. Nothing is published for the third, so its download phase
  // begins and no other follows.
  const Case cases[] = {
      {"progress/index.html", {"download", "verify", "unpack", "switch"}, true, packageSize},
      {"unsized/progress/index.html", {"download", "verify", "unpack", "switch"}, true, -1},
      {"progress-missing/index.html", {"download"}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    openPage(c.page);
    ObjectRef onprogress = browser_->newFunction();
    // Set on the callback object before installCore is called, so that the first phase is heard as
    // well.
    ASSERT_FALSE(browser_->setProperty(callback_, "onprogress", Value(onprogress)).threw());
    ASSERT_EQ(Value(true), callInstallCore({Value(callback_)}).value);
    EXPECT_EQ(c.installed, waitForCallback());
    std::vector<std::string> phases;
    std::map<std::string, std::vector<std::pair<double, double>>> steps;  // after the start
    double lastBytes = 0;
    for (const std::vector<Value>& call : browser_->callsOf(onprogress)) {
      ASSERT_EQ(3u, call.size());
      ASSERT_TRUE(call[0].isString());
      ASSERT_TRUE(call[1].isNumber() && call[2].isNumber());
      const std::string phase = call[0].asString();
      // A name that differs from the last one opens a phase, and that first call has to be (0,
      // -1). Later calls with the same name are steps and are kept apart, because the totals
      // checked below apply to them and not to the opening call.
      if (phases.empty() || phases.back() != phase) {
        phases.push_back(phase);
        lastBytes = 0;
        EXPECT_EQ(0, call[1].asNumber()) << phase << " starts at nothing done";
        EXPECT_EQ(-1, call[2].asNumber()) << phase << " starts with its total not known";
        continue;
      }
      EXPECT_GE(call[1].asNumber(), lastBytes) << "bytes never go back within a phase";
      lastBytes = call[1].asNumber();
      steps[phase].emplace_back(call[1].asNumber(), call[2].asNumber());
    }
    EXPECT_EQ(c.phases, phases);
    // count is used because operator[] would create the entries it looks for.
    EXPECT_EQ(0u, steps.count("verify") + steps.count("switch")) << "no bytes to tell there";
    if (c.installed) {
      ASSERT_FALSE(steps["download"].empty()) << "the download told its bytes";
    }
    // For the page without a package the list may be empty, and the loop then checks nothing; a
    // step that does arrive must have the total -1.
    for (const auto& step : steps["download"]) EXPECT_EQ(c.downloadTotal, step.second);
    if (c.downloadTotal >= 0) {
      // Comparing doubles for equality is exact here, since both are whole byte counts far below
      // 2^53.
      EXPECT_EQ(std::make_pair(packageSize, packageSize), steps["download"].back());
    }
    if (!c.installed) continue;
    ASSERT_FALSE(steps["unpack"].empty()) << "the unpack told its bytes";
    for (const auto& step : steps["unpack"]) EXPECT_EQ(unpackedSize, step.second);
    EXPECT_EQ(std::make_pair(unpackedSize, unpackedSize), steps["unpack"].back());
  }
}

// A local process that can write the staging directory puts another package at the
// package's name once its signature was checked (here a hook on the install thread does it
// at that very moment): what is installed is still the package that was verified.
TEST_F(InstallTest, PackageReplacedAfterItsCheckIsNotInstalled) {
  publishZip("swapped", coreEntries("1.0.177"));
  // Same version and same names; just the text of lib/core.py differs, so the installed file tells
  // which of the two packages was used.
  std::vector<ZipEntry> planted = coreEntries("1.0.177");
  planted[2].data = "print('planted')\n";
  std::string replaced;  // install thread, read after the completion
  // The hook refers to local variables of this test. The guard is declared after them and so
  // destroyed before them, which takes the hook away even when an ASSERT returns early.
  struct ResetHook {
    ~ResetHook() { InstallThread::afterVerifyForTesting() = nullptr; }
  } resetHook;
  InstallThread::afterVerifyForTesting() = [&](const std::string& package) {
    // The new archive is written beside the package and renamed over it, so the name switches in
    // one step to a different file. A file already open under that name keeps its old contents.
    const std::string next = package + ".next";
    if (install_test::writeZip(next, planted) && ::rename(next.c_str(), package.c_str()) == 0) {
      replaced = package;
    }
  };
  const bool installed = install("swapped");
  // Checked before the install's result: if the hook never replaced the package, a successful
  // install would prove nothing.
  ASSERT_FALSE(replaced.empty()) << "the package was not replaced";
  ASSERT_TRUE(installed) << reason_ << ": " << reasonText_;
  EXPECT_EQ("print('core')\n", readFile(inPlugin("Core-1.0.177/lib/core.py")));
  expectNoStaging();
}

TEST_F(InstallTest, PrefixVersionAcceptsTheLongerPackage) {
  publishWithTool("prefix", "1.0.177");
  // The request "1.0" is satisfied by package 1.0.177. The directory takes its name from the
  // package's version, not from the requested one.
  EXPECT_TRUE(install("prefix", "1.0"));
  EXPECT_EQ(coreIniNaming(inPlugin("Core-1.0.177")), readFile(inPlugin("core.ini")));
}

TEST_F(InstallTest, MismatchedVersionLeavesCoreIniAndNoStaging) {
  publishWithTool("mismatch", "1.0.177");
  // No install has run in this data home yet, so the plug-in directory has to be made before
  // core.ini can be planted.
  ASSERT_TRUE(install_test::run({"mkdir", "-p", pluginDir()}) == 0);
  const std::string oldIni = coreIniNaming(inPlugin("Core-0.5"));
  ASSERT_TRUE(writeFile(inPlugin("core.ini"), oldIni));
  EXPECT_FALSE(install("mismatch", "2.0"));
  EXPECT_EQ("wrong-version", reason_);
  EXPECT_EQ("Install failed - the downloaded file is version 1.0.177, not 2.0 as requested.",
            reasonText_);
  std::vector<std::string> lines = logMessages(installLog());
  // The reason stands just before the closing "Install failed.", and the size check keeps
  // lines.size() - 2 from wrapping below zero.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("Install failed - the downloaded file is version 1.0.177, not 2.0 as requested.",
            lines[lines.size() - 2]);
  EXPECT_EQ("Install failed.", lines.back());
  EXPECT_EQ(oldIni, readFile(inPlugin("core.ini")));
  expectNoStaging();
  EXPECT_FALSE(exists(inPlugin("Core-1.0.177")));
}

TEST_F(InstallTest, EmptyVersionFileInstallsIntoCoreDash) {
  // An empty version.txt still counts as present: versionOf returns "" rather than null, so the
  // trusted comment ends in "version:". The requested 3.1 does not reject such a package, and the
  // directory name is "Core-" with nothing after it.
  publishZip("emptyversion", coreEntries(""));
  EXPECT_TRUE(install("emptyversion", "3.1"));
  EXPECT_TRUE(exists(inPlugin("Core-/Python/bin/plumocore")));
  EXPECT_EQ(coreIniNaming(inPlugin("Core-")), readFile(inPlugin("core.ini")));
}

TEST_F(InstallTest, PackageWithoutVersionFileFails) {
  // "sub/version.txt" must not be taken for the version file at the root. The package is signed
  // without a version for the same reason. The -100 in the log is minizip's
  // UNZ_END_OF_LIST_OF_FILE: the search went through all entries.
  publishZip("noversion", {entry("sub/version.txt", "1.0.177"), entry("other.txt", "x")});
  EXPECT_FALSE(install("noversion"));
  std::vector<std::string> lines = logMessages(installLog());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("Unable to locate version.txt within zip file, zlib error -100.",
            lines[lines.size() - 3]);
  EXPECT_EQ("Install failed - could not determine the version number of the downloaded package.",
            lines[lines.size() - 2]);
  EXPECT_FALSE(exists(inPlugin("core.ini")));
}

TEST_F(InstallTest, SecondLineInVersionFileFails) {
  // The signature names 1.0.177, the first line alone, while the plug-in reads the whole text and
  // refuses it.
  publishZip("twolines", coreEntries("1.0.177\nbeta\n"));
  EXPECT_FALSE(install("twolines"));
  // The raw file is searched because the message spans several lines. It ends with the version
  // text's own newline, then the log's newline, then the "[" that opens the next entry.
  EXPECT_NE(std::string::npos,
            readFile(installLog()).find("): Bad version number in zip file: 1.0.177\nbeta\n\n["));
  EXPECT_EQ("Install failed.", logMessages(installLog()).back());
  EXPECT_FALSE(exists(inPlugin("core.ini")));
}

TEST_F(InstallTest, LeftoversAreDeleted) {
  publishWithTool("leftovers", "1.0.177");
  // Core-0.8 is the one core.ini will name, so it counts as the old core. Core-0.9 has contents,
  // so its deletion has to be recursive; core-1.0 shows that case does not matter, and Coreish
  // lacks the dash and has to stay.
  const std::string dirs[] = {"Core-0.9/Python/bin", "core-1.0/x", "Core-0.8", "Coreish"};
  for (const std::string& d : dirs) ASSERT_EQ(0, install_test::run({"mkdir", "-p", inPlugin(d)}));
  ASSERT_TRUE(writeFile(inPlugin("Core-0.9/Python/bin/plumocore"), "old"));
  ASSERT_TRUE(writeFile(inPlugin("Core-notes"), "a plain file"));
  // The link leads to the data home itself, so a deletion that followed it would take away
  // everything the test uses.
  ASSERT_EQ(0, ::symlink(home_.path().c_str(), inPlugin("CORE-link").c_str()));
  ASSERT_TRUE(writeFile(inPlugin("core.ini"), coreIniNaming(inPlugin("Core-0.8"))));
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", inPlugin("Core-staging.AbC123/core")}));
  EXPECT_TRUE(install("leftovers"));
  std::vector<std::string> lines = logMessages(installLog());
  EXPECT_TRUE(contains(lines, "Old core directory is: " + inPlugin("Core-0.8")));
  for (const char* name : {"Core-0.9", "core-1.0", "Core-staging.AbC123"}) {
    SCOPED_TRACE(name);
    // logMessages masks staging names, so the expected text needs the same treatment:
    // Core-staging.AbC123 appears in the log as "Core-staging.*". The other two names pass through
    // unchanged.
    const std::string shown = install_test::withoutStagingNames({inPlugin(name)})[0];
    EXPECT_TRUE(contains(lines, "Leftover core directory: " + shown));
    EXPECT_FALSE(exists(inPlugin(name)));
  }
  // A file or a link is never something an install made.
  for (const char* name : {"Core-notes", "CORE-link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(contains(lines, "Leftover core directory: " + inPlugin(name)));
    EXPECT_TRUE(exists(inPlugin(name)));
  }
  EXPECT_FALSE(exists(inPlugin("Core-0.8")));
  EXPECT_TRUE(exists(inPlugin("Coreish")));
  EXPECT_TRUE(exists(home_ / "Tarsel"));  // the link was not followed
  EXPECT_TRUE(exists(inPlugin("Core-1.0.177/version.txt")));
}

// What the plug-in and the cores write beside the core directories shares their prefix in
// some case ("core-instance.json"); an install, even one that fails at once, leaves all of it.
TEST_F(InstallTest, OnlyCoreAndStagingDirectoriesAreLeftovers) {
  // Three of these names are near misses, with a letter, a trailing space and a leading zero in
  // the version, and must stay. Core-0.9 is the counterexample that shows the cleanup did run.
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", pluginDir(), inPlugin("Core-1.0.x"),
                                  inPlugin("Core-1.0 "), inPlugin("Core-01.0"),
                                  inPlugin("Core-0.9")}));
  // "Core-2.0" has the name of a real core but is a plain file, so the name alone must not be
  // enough for deletion.
  const char* files[] = {"core-instance.json", "core-instance.json.Ab12Cd", "Core-2.0",
                         "python-debug.log", "core.ini.Xy34Zw"};
  for (const char* name : files) ASSERT_TRUE(writeFile(inPlugin(name), "kept"));
  // Old cores are removed before the download starts, so a request that ends in a 404 has already
  // done its cleanup.
  EXPECT_FALSE(install("missing-site"));  // a 404
  std::vector<std::string> lines = logMessages(installLog());
  for (const char* name : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ("kept", readFile(inPlugin(name)));
    EXPECT_FALSE(contains(lines, "Leftover core directory: " + inPlugin(name)));
  }
  for (const char* name : {"Core-1.0.x", "Core-1.0 ", "Core-01.0"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(exists(inPlugin(name)));
  }
  EXPECT_TRUE(contains(lines, "Leftover core directory: " + inPlugin("Core-0.9")));
  EXPECT_FALSE(exists(inPlugin("Core-0.9")));
}

TEST_F(InstallTest, CoreIniOutsideThePluginDirectoryIsNotDeleted) {
  publishWithTool("outside", "1.0.177");
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", pluginDir(), home_ / "precious"}));
  ASSERT_TRUE(writeFile(home_ / "precious/letter.txt", "keep me"));
  // core.ini is a plain file that can name any directory. This one lies in the data home but not
  // below the plug-in directory, so the install has to go on without deleting it.
  ASSERT_TRUE(writeFile(inPlugin("core.ini"), coreIniNaming(home_ / "precious")));
  EXPECT_TRUE(install("outside"));
  EXPECT_EQ("keep me", readFile(home_ / "precious/letter.txt"));
  EXPECT_TRUE(contains(logMessages(installLog()),
                       "Old core directory is outside the plug-in directory, left in place: " +
                           home_ / "precious"));
}

// core.ini names a core through a link inside the plug-in directory that leads outside: the
// link's target is outside, so nothing there is deleted; links inside a deleted core are
// removed as links, their targets kept.
TEST_F(InstallTest, DeletionNeverFollowsLinks) {
  publishWithTool("links", "1.0.177");
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", pluginDir(), home_ / "outside/Core-1.0",
                                  inPlugin("Core-0.9/lib"), home_ / "precious"}));
  ASSERT_TRUE(writeFile(home_ / "outside/Core-1.0/letter.txt", "keep me"));
  ASSERT_TRUE(writeFile(home_ / "precious/data.txt", "keep me too"));
  ASSERT_EQ(0, ::symlink((home_ / "outside").c_str(), inPlugin("via").c_str()));
  // Core-0.9 is a leftover and will be deleted with its contents; a recursive delete that entered
  // this link would empty precious.
  ASSERT_EQ(0, ::symlink((home_ / "precious").c_str(), inPlugin("Core-0.9/lib/link").c_str()));
  // The text of this path starts with the plug-in directory although it leads to outside/Core-1.0,
  // so comparing the strings would not be enough to keep the letter.
  ASSERT_TRUE(writeFile(inPlugin("core.ini"), coreIniNaming(inPlugin("via/Core-1.0"))));
  EXPECT_TRUE(install("links"));
  EXPECT_EQ("keep me", readFile(home_ / "outside/Core-1.0/letter.txt"));
  EXPECT_EQ("keep me too", readFile(home_ / "precious/data.txt"));
  EXPECT_FALSE(exists(inPlugin("Core-0.9")));
  EXPECT_TRUE(contains(logMessages(installLog()),
                       "Old core directory is outside the plug-in directory, left in place: " +
                           inPlugin("via/Core-1.0")));
}

// Another process that can write the plug-in directory (every core can) plants links in the
// staging directory while the install runs: where the package and its signature are written,
// and inside the unpacked core. Nothing outside the plug-in directory changes.
TEST_F(InstallTest, LinksPlantedInStagingChangeNothingOutside) {
  std::vector<ZipEntry> entries = coreEntries("1.0.177");
  entries.push_back(entry("lib/more.py", std::string(1 << 20, '#')));
  publishZip("planted", entries);
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", pluginDir(), home_ / "outside/lib"}));
  // Two files that a write through the planted links would change: the first stands behind the
  // package's name, the second behind the signature's.
  const std::string victims[] = {home_ / "outside/package", home_ / "outside/signature"};
  for (const std::string& v : victims) ASSERT_TRUE(writeFile(v, "keep me"));
  // The planter races against the install, so several rounds give the links more chances to land
  // at different moments.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    std::atomic<int> planted{0};
    std::thread planter([&] {
      while (!done.load()) {
        for (const std::string& name : listNames(pluginDir())) {
          if (name.rfind("Core-staging.", 0) != 0) continue;
          const std::string dir = inPlugin(name);
          // symlink fails when the directory is not there yet or the name is already taken. Each
          // success adds one, so the count shows whether a link was ever in place.
          planted += ::symlink(victims[0].c_str(), (dir + "/corepkg-osx.zip").c_str()) == 0;
          planted += ::symlink(victims[1].c_str(), (dir + "/corepkg-osx.zip.minisig").c_str()) == 0;
          planted += ::symlink((home_ / "outside/lib").c_str(), (dir + "/core/lib").c_str()) == 0;
        }
      }
    });
    openPage("planted/index.html");
    // Kept in a variable instead of asserted here: an early return would destroy a thread that is
    // still joinable, which ends the program. The assertion follows after the join.
    const bool started = callInstallCore({Value(callback_)}).value == Value(true);
    // The outcome is left open, since a planted link may well make the install fail; what matters
    // is that the files outside stay as they were.
    if (started) (void)waitForCallback();
    done = true;
    planter.join();
    ASSERT_TRUE(started);
    // Without a planted link the round would pass without testing anything.
    EXPECT_GT(planted.load(), 0);
    for (const std::string& v : victims) EXPECT_EQ("keep me", readFile(v)) << v;
    EXPECT_TRUE(listNames(home_ / "outside/lib").empty());
  }
}

// A site that cannot be reached is a network failure, with curl's words for it.
TEST_F(InstallTest, UnreachableSiteIsANetworkFailure) {
  testbrowser::InstanceOptions options;
  // openPage builds its address from the running server, so this page is set up by hand, on a port
  // where nothing listens and the connection is refused.
  options.pageUrl =
      "http://127.0.0.1:" + std::to_string(install_test::unusedPort()) + "/site/index.html";
  instance_ = &browser_->createInstance(options);
  plugin_ = instance_->scriptableObject();
  ASSERT_TRUE(plugin_);
  callback_ = browser_->newFunction();
  ASSERT_EQ(Value(true), callInstallCore({Value(callback_)}).value);
  EXPECT_FALSE(waitForCallback());
  EXPECT_EQ("network", reason_);
  EXPECT_EQ(0u, reasonText_.find("Download failed: ")) << reasonText_;
  // The page is told the same words that the log has.
  EXPECT_TRUE(contains(logMessages(installLog()), reasonText_));
}

TEST_F(InstallTest, NotFoundGivesTheExactLines) {
  // The package is looked for beside the page, in a/b. The whole log is compared, so this also
  // shows that no signature is requested once the package is missing.
  openPage("a/b/c.html");
  testbrowser::CallResult r = callInstallCore({Value(callback_)});
  ASSERT_EQ(Value(true), r.value) << r;
  EXPECT_FALSE(waitForCallback());
  EXPECT_EQ((std::vector<std::string>{
                "Begin install.", "About to delete old core directory.",
                "Downloading file " + server_->url("a/b/corepkg-osx.zip") + " to " + package() + ".",
                "Got (unexpected) 404 response.",
                "Install failed - unable to download install package.", "Install failed."}),
            logMessages(installLog()));
  expectNoStaging();
}

// install-core.log rotates past 1,048,576 bytes and keeps two old copies.
TEST_F(InstallTest, InstallLogRotatesPastOneMebibyteKeepingTwoCopies) {
  // A failing install writes the same bytes each time: the mark and lines of fixed width, paths
  // of one length. Measure them once.
  auto failedInstall = [&](const std::string& home) {
    useDataHome(home);
    openPage("rotation/index.html");  // nothing there: the install fails after a few lines
    ASSERT_EQ(Value(true), callInstallCore({Value(callback_)}).value);
    EXPECT_FALSE(waitForCallback());
  };
  TempDir first;
  failedInstall(first.path());
  // The log is new in this data home, so its size is exactly what one failed install writes.
  const size_t written = readFile(first / "Tarsel/Plugin/install-core.log").size();
  ASSERT_GT(written, 200u);

  constexpr size_t kLimit = 1048576;
  for (bool overLimit : {false, true}) {
    SCOPED_TRACE(overLimit ? "one byte over the limit" : "exactly at the limit");
    TempDir home;
    const std::string log = home / "Tarsel/Plugin/install-core.log";
    ASSERT_EQ(0, install_test::run({"mkdir", "-p", home / "Tarsel/Plugin"}));
    // If a failed install writes 600 bytes, the padding is 1048576 - 600 = 1047976 bytes and the
    // log ends exactly at the limit; the extra byte would bring it to 1048577. The limit itself
    // must still be allowed.
    const std::string pad(kLimit - written + (overLimit ? 1 : 0), 'p');
    ASSERT_TRUE(writeFile(log, pad));
    ASSERT_TRUE(writeFile(log + ".1", "old1"));
    ASSERT_TRUE(writeFile(log + ".2", "old2"));
    failedInstall(home.path());
    if (overLimit) {
      // Only the last line no longer fits: it starts the new file.
      const std::string rotated = readFile(log + ".1");
      // The old contents moved to ".1" whole, with the new lines up to the last one after the
      // padding.
      EXPECT_EQ(0u, rotated.rfind(pad, 0));
      EXPECT_EQ((std::vector<std::string>{"Install failed."}), logMessages(log));
      // The former ".1" has moved on to ".2", and the former ".2" is gone.
      EXPECT_EQ("old1", readFile(log + ".2"));
    } else {
      EXPECT_EQ(kLimit, readFile(log).size());
      EXPECT_EQ("Install failed.", logMessages(log).back());
      EXPECT_EQ("old1", readFile(log + ".1"));
      EXPECT_EQ("old2", readFile(log + ".2"));
    }
    EXPECT_FALSE(exists(log + ".3"));
  }
}

TEST_F(InstallTest, BadSignaturesAreRefused) {
  TempDir keys;
  install_test::KeyPair other;
  // A valid key pair that the plug-in does not trust: its signatures are well formed, but from the
  // wrong signer.
  ASSERT_TRUE(install_test::makeKeyPair(keys.path(), "other", other));
  struct Case {
    const char* site;
    std::string key;                               // signing key, "" for none
    void (*spoil)(const std::string& siteDir);     // after signing
  };
  const Case cases[] = {
      {"sig-otherkey", other.secretKeyFile, nullptr},
      {"sig-missing", "", nullptr},
      {"sig-tampered", kSecretKey,
       [](const std::string& dir) {
         std::string zip = readFile(dir + "/corepkg-osx.zip");
         // Flips one bit in the middle, so the size stays the same and the signature no longer
         // fits.
         zip[zip.size() / 2] ^= 1;
         ASSERT_TRUE(writeFile(dir + "/corepkg-osx.zip", zip));
       }},
      {"sig-comment", kSecretKey,
       [](const std::string& dir) {
         std::string sig = readFile(dir + "/corepkg-osx.zip.minisig");
         // The leading newline matters: the first line of a minisign file is "untrusted comment:
         // ", which contains the same words. The searched text is 18 characters long, so the
         // insertion goes to the start of the comment's own text.
         size_t at = sig.find("\ntrusted comment: ");
         ASSERT_NE(std::string::npos, at);
         sig.insert(at + 18, "x");
         ASSERT_TRUE(writeFile(dir + "/corepkg-osx.zip.minisig", sig));
       }},
      {"sig-garbage", kSecretKey,
       [](const std::string& dir) {
         ASSERT_TRUE(writeFile(dir + "/corepkg-osx.zip.minisig", "not a signature\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // Each case gets an empty data home, so the missing core.ini and core directory checked below
    // say something about this case alone.
    TempDir home;
    useDataHome(home.path());
    publishZip(c.site, coreEntries("1.0.177"), c.key);
    if (c.spoil) c.spoil(siteDir(c.site));
    openPage(std::string(c.site) + "/index.html");
    ASSERT_EQ(Value(true), callInstallCore({Value(callback_), Value("1.0.177")}).value);
    EXPECT_FALSE(waitForCallback());
    const std::string dir = home / "Tarsel/Plugin";
    std::vector<std::string> lines = logMessages(dir + "/install-core.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("Install failed - package signature is not valid.", lines[lines.size() - 2]);
    EXPECT_EQ("Install failed.", lines.back());
    expectNoStaging(dir);
    EXPECT_FALSE(exists(dir + "/core.ini"));
    EXPECT_FALSE(exists(dir + "/Core-1.0.177"));
    // Done by hand at the end of each round because the case's data home is deleted when the round
    // ends, and the page should be closed by then.
    plugin_ = ObjectRef();
    callback_ = ObjectRef();
    browser_.reset();
  }
}

TEST_F(InstallTest, DamagedEntryFailsWithoutTouchingCoreIni) {
  ZipEntry bad = entry("lib/damaged.py", "the recorded CRC does not match this");
  bad.badCrc = true;
  std::vector<ZipEntry> entries = coreEntries("1.0.177");
  entries.push_back(bad);
  // The archive is signed after the wrong CRC is in it, so the signature is good and the failure
  // comes from unpacking. The -105 in the log is minizip's UNZ_CRCERROR.
  publishZip("crc", entries);
  EXPECT_FALSE(install("crc"));
  std::vector<std::string> lines = logMessages(installLog());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("Install failed - error uncompressing file " + package() + ", zlib error code -105.",
            lines[lines.size() - 2]);
  EXPECT_FALSE(exists(inPlugin("core.ini")));
  EXPECT_FALSE(exists(inPlugin("Core-1.0.177")));
  expectNoStaging();
}

TEST_F(InstallTest, EscapingEntryWritesNothingOutside) {
  std::vector<ZipEntry> entries = coreEntries("1.0.177");
  // From the staged core, two steps up lead to the plug-in directory. The file is looked for there
  // and one level higher.
  entries.push_back(entry("../../escaped.txt", "out"));
  publishZip("escape", entries);
  EXPECT_FALSE(install("escape"));
  EXPECT_TRUE(contains(logMessages(installLog()),
                       "Install failed - error uncompressing file " + package() +
                           ", zlib error code -201."));
  EXPECT_FALSE(exists(home_ / "Tarsel/escaped.txt"));
  EXPECT_FALSE(exists(inPlugin("escaped.txt")));
}

TEST_F(InstallTest, CallbackThatIsNotAFunctionStillInstalls) {
  publishWithTool("notfn", "1.0.177");
  openPage("notfn/index.html");
  ASSERT_EQ(Value(true), callInstallCore({Value("not a function"), Value("1.0.177")}).value);
  // No callback can report the end here, so the running flag is watched instead. Pumping is still
  // needed, because the download gets its events through the browser.
  EXPECT_TRUE(browser_->pumpUntil([] { return !InstallThread::isInstallRunning(); },
                                  std::chrono::seconds(120)));
  EXPECT_EQ("Install completed successfully.", logMessages(installLog()).back());
  // Nothing may stay queued for a callback that cannot be called.
  EXPECT_EQ(0u, browser_->pendingCalls());
}

TEST_F(InstallTest, SecondRequestWhileOneRunsIsRefused) {
  openPage("hold/index.html");  // the package request is never answered
  ASSERT_EQ(Value(true), callInstallCore({Value(callback_)}).value);
  EXPECT_TRUE(InstallThread::isInstallRunning());
  ObjectRef second = browser_->newFunction();
  // The refusal is the immediate result false, not an exception, and the second callback is not
  // called for it.
  EXPECT_EQ(Value(false), callInstallCore({Value(second)}).value);
  // The page goes away: the download ends, the install fails, nobody is called.
  InstallThread::instanceDestroyed(instance_->npp());
  // The plug-in object is released before the instance that it belongs to is destroyed.
  plugin_ = ObjectRef();
  browser_->destroyInstance(*instance_);
  EXPECT_TRUE(browser_->pumpUntil([] { return !InstallThread::isInstallRunning(); },
                                  std::chrono::seconds(60)));
  EXPECT_EQ("Install failed.", logMessages(installLog()).back());
  // Pumps once more, so that a call queued late would show up in the two checks that follow.
  browser_->pump();
  EXPECT_TRUE(browser_->callsOf(callback_).empty());
  EXPECT_TRUE(browser_->callsOf(second).empty());
}

// The completion is on its way when the page goes: the browser drops it, and the callback is
// released while the instance still exists.
TEST_F(InstallTest, CompletionForADestroyedInstanceIsDroppedAndFreed) {
  std::vector<ZipEntry> entries = coreEntries("1.0.177");
  ZipEntry big = entry("lib/big.bin", std::string(16u << 20, '\0'));
  // Marks each 4096-byte block with the low byte of its index: block 5 gets 5, and block 256
  // starts again at 0.
  for (size_t i = 0; i < big.data.size(); i += 4096) big.data[i] = static_cast<char>(i >> 12);
  big.stored = true;  // extraction takes a while: the checks below run before it ends
  entries.push_back(big);
  publishZip("dropped", entries);
  openPage("dropped/index.html");
  ASSERT_EQ(Value(true), callInstallCore({Value(callback_), Value("1.0.177")}).value);
  const std::string verified = "Package signature verified (key " + trustedKeyId() + ").";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Deliver the downloads' events, and nothing once the package is verified.
  while (!contains(logMessages(installLog()), verified)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    browser_->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The browser is deliberately not pumped here, so the call that the install posts stays queued
  // until the instance is gone.
  while (browser_->pendingCalls() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(browser_->callsOf(callback_).empty()) << "the completion ran too early";
  plugin_ = ObjectRef();
  browser_->destroyInstance(*instance_);
  // Checked before the next pump: the running state has to end without the queued completion being
  // delivered.
  EXPECT_FALSE(InstallThread::isInstallRunning());
  browser_->pump();
  EXPECT_TRUE(browser_->callsOf(callback_).empty());
  // The install itself finished and logged its success, although no page was left to be told.
  EXPECT_EQ("Install completed successfully.", logMessages(installLog()).back());
}

TEST_F(InstallTest, NoPluginDirectoryCreatesNothing) {
  ASSERT_TRUE(writeFile(home_ / "file", "in the way"));
  // The data home lies below a plain file, so none of its directories can be created. The listing
  // at the end shows that nothing else was made in its place.
  useDataHome(home_ / "file/data");
  publishWithTool("nodir", "1.0.177");
  EXPECT_FALSE(install("nodir", "1.0.177"));
  EXPECT_EQ((std::vector<std::string>{"file"}), listNames(home_.path()));
}

// Every way an install can fail leaves the installed core as it was: core.ini byte for byte,
// its directory, a working version lookup, and nothing of the failed install behind.
TEST_F(InstallTest, FailuresLeaveThePreviousCoreStartable) {
  // A real core is installed first, and the cases below all run against it in turn, so damage done
  // by one of them would also show up in the later ones.
  publishWithTool("good", "1.0.177");
  ASSERT_TRUE(install("good"));
  const std::string core = inPlugin("Core-1.0.177");
  const std::string ini = readFile(inPlugin("core.ini"));
  ASSERT_EQ(coreIniNaming(core), ini);
  TempDir keys;
  install_test::KeyPair other;
  ASSERT_TRUE(install_test::makeKeyPair(keys.path(), "other", other));

  // The escaping entry comes last, so the failure happens after the good entries have been
  // unpacked and there is something to clean up.
  std::vector<ZipEntry> lateEscape = coreEntries("1.0.178");
  lateEscape.push_back(entry("../outside.txt", "late"));
  ZipEntry damaged = entry("lib/damaged.py", "the recorded CRC does not match this");
  damaged.badCrc = true;
  std::vector<ZipEntry> crc = coreEntries("1.0.178");
  crc.push_back(damaged);
  std::vector<ZipEntry> bomb = coreEntries("1.0.178");
  for (int i = 0; i < 3; ++i) {  // 9 GiB declared, past the 8 GiB cap
    ZipEntry big = entry("lib/big" + std::to_string(i), "x");
    // Each entry declares 3 GiB and stays below the cap alone; the sums are 3, 6 and 9 GiB, so the
    // third one crosses it. One byte of data is stored for each.
    big.declaredSize = 3ul << 30;
    bomb.push_back(big);
  }
  std::vector<ZipEntry> noKeyFile = {entry("version.txt", "1.0.178")};
  // The trailing slash and the directory mode make plumocore a directory, so a check that merely
  // looks for the name would accept it.
  std::vector<ZipEntry> keyIsDirectory = {entry("version.txt", "1.0.178"),
                                          entry("Python/bin/plumocore/", "", 040755),
                                          entry("Python/bin/plumocore/x", "")};
  // The default mode 0100644 has no execute bit, which is the one thing wrong with this package.
  std::vector<ZipEntry> keyNotExecutable = {entry("version.txt", "1.0.178"),
                                            entry("Python/bin/plumocore", "#!/bin/sh\n")};
  std::vector<ZipEntry> scriptIsDirectory = coreEntries("1.0.178");
  scriptIsDirectory.push_back(entry("Code/tarsel/startup.py/", "", 040755));
  std::vector<ZipEntry> compiledScriptIsDirectory = coreEntries("1.0.178");
  // No entry names startup.pyc itself; it becomes a directory because a file lies below it.
  compiledScriptIsDirectory.push_back(entry("Code/tarsel/startup.pyc/x", ""));
  struct Case {
    const char* site;
    std::vector<ZipEntry> entries;  // empty: nothing published
    std::string key;
    void (*spoil)(const std::string& siteDir);
    const char* line;  // the failure's line, just before "Install failed."
    const char* reason;  // what the page's callback is told
  };
  const Case cases[] = {
      {"f-404", {}, "", nullptr, "Install failed - unable to download install package.",
       "http-status"},
      {"f-nosig", coreEntries("1.0.178"), "", nullptr,
       "Install failed - package signature is not valid.", "bad-signature"},
      {"f-otherkey", coreEntries("1.0.178"), other.secretKeyFile, nullptr,
       "Install failed - package signature is not valid.", "bad-signature"},
      {"f-badsig", coreEntries("1.0.178"), kSecretKey,
       [](const std::string& dir) {
         ASSERT_TRUE(writeFile(dir + "/corepkg-osx.zip.minisig", "not a signature\n"));
       },
       "Install failed - package signature is not valid.", "bad-signature"},
      {"f-tampered", coreEntries("1.0.178"), kSecretKey,
       [](const std::string& dir) {
         std::string zip = readFile(dir + "/corepkg-osx.zip");
         zip[zip.size() / 2] ^= 1;
         ASSERT_TRUE(writeFile(dir + "/corepkg-osx.zip", zip));
       },
       "Install failed - package signature is not valid.", "bad-signature"},
      {"f-escape", lateEscape, kSecretKey, nullptr, nullptr, "bad-package"},
      {"f-crc", crc, kSecretKey, nullptr, nullptr, "bad-package"},
      {"f-bomb", bomb, kSecretKey, nullptr, nullptr, "too-large"},
      {"f-older", coreEntries("1.0.176"), kSecretKey, nullptr,
       "Install failed - package is older than the installed core.", "older"},
      {"f-nokey", noKeyFile, kSecretKey, nullptr,
       "Install failed - the unpacked package has no Python/bin/plumocore.", "bad-package"},
      {"f-keydir", keyIsDirectory, kSecretKey, nullptr,
       "Install failed - Python/bin/plumocore in the unpacked package is not an executable "
       "file.", "bad-package"},
      {"f-keymode", keyNotExecutable, kSecretKey, nullptr,
       "Install failed - Python/bin/plumocore in the unpacked package is not an executable "
       "file.", "bad-package"},
      {"f-scriptdir", scriptIsDirectory, kSecretKey, nullptr, "*startup.py", "bad-package"},
      {"f-pycdir", compiledScriptIsDirectory, kSecretKey, nullptr, "*startup.pyc",
       "bad-package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // A case without entries publishes nothing, so its request ends in a 404.
    if (!c.entries.empty()) publishZip(c.site, c.entries, c.key);
    if (c.spoil) c.spoil(siteDir(c.site));
    EXPECT_FALSE(install(c.site));
    std::vector<std::string> lines = logMessages(installLog());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("Install failed.", lines.back());
    // The page learns the code and the line of the log that says why.
    EXPECT_EQ(c.reason, reason_);
    // The page gets the real staging path while the log lines were masked, so the text is masked
    // before the two are compared.
    EXPECT_TRUE(contains(lines, install_test::withoutStagingNames({reasonText_})[0]))
        << reasonText_;
    // A leading "*" stands for the startup script message, with the rest as the file's name:
    // "*startup.py" expects a path ending in Code/tarsel/startup.py. It is assembled here because
    // it contains this test's staging path. A null line accepts any unpacking error.
    if (c.line && c.line[0] == '*') {
      EXPECT_EQ("Install failed - the startup script in the unpacked package is not a regular "
                "file: " + stagedCore() + "/Code/tarsel/" + (c.line + 1),
                lines[lines.size() - 2]);
    } else if (c.line) {
      EXPECT_EQ(c.line, lines[lines.size() - 2]);
    } else {
      EXPECT_EQ(0u, lines[lines.size() - 2].find("Install failed - error uncompressing file"))
          << lines[lines.size() - 2];
    }
    EXPECT_EQ(ini, readFile(inPlugin("core.ini")));
    EXPECT_EQ("1.0.177\n", readFile(core + "/version.txt"));
    EXPECT_TRUE(exists(core + "/Python/bin/plumocore"));
    // Asks the plug-in on the page, so the old core has to be found through core.ini and not
    // merely lie on disk.
    EXPECT_EQ(Value("1.0.177"), browser_->invoke(plugin_, "getVersion", {Value(2)}).value);
    EXPECT_FALSE(exists(inPlugin("Core-1.0.178")));
    EXPECT_FALSE(exists(inPlugin("outside.txt")));
    expectNoStaging();
  }
  // One good install then replaces the core and removes the old one.
  publishWithTool("newer", "1.0.178");
  EXPECT_TRUE(install("newer"));
  EXPECT_EQ(coreIniNaming(inPlugin("Core-1.0.178")), readFile(inPlugin("core.ini")));
  EXPECT_FALSE(exists(core));
  EXPECT_EQ(Value("1.0.178"), browser_->invoke(plugin_, "getVersion", {Value(2)}).value);
  expectNoStaging();
}

// A full disk while unpacking (a file-size limit standing in for it): the previous core stays.
TEST_F(InstallTest, FullDiskWhileUnpackingKeepsThePreviousCore) {
  publishWithTool("fd-good", "1.0.177");
  ASSERT_TRUE(install("fd-good"));
  const std::string ini = readFile(inPlugin("core.ini"));
  std::vector<ZipEntry> entries = coreEntries("1.0.178");
  // Four MiB of zeros deflate to a few kilobytes, so the package downloads below the limit of one
  // MiB and the unpacked file is what exceeds it.
  entries.push_back(entry("lib/zeros.bin", std::string(4u << 20, '\0')));  // a small package
  publishZip("fd-full", entries);
  bool result;
  {
    // The limit lasts for this block alone, so the checks that follow run without it. That is also
    // why the result is declared outside.
    testsupport::FileSizeLimit full(1u << 20);
    result = install("fd-full");
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(contains(logMessages(installLog()),
                       "Install failed - error uncompressing file " + package() +
                           ", zlib error code -1."));
  EXPECT_EQ(ini, readFile(inPlugin("core.ini")));
  EXPECT_EQ(Value("1.0.177"), browser_->invoke(plugin_, "getVersion", {Value(2)}).value);
  expectNoStaging();
}

// The signature must name this package's file and the version inside it.
TEST_F(InstallTest, TrustedCommentMustNameTheFileAndTheVersion) {
  struct Case {
    const char* site;
    const char* signedVersion;
    const char* fileName;
    const char* line;
  };
  // In the first three cases the file name is right and the version is missing or different. "1.0"
  // is refused here although it would do as a requested version: a signature has to name the
  // version in full. The last case has the right version but another file.
  const Case cases[] = {
      {"tc-noversion", nullptr, "corepkg-osx.zip",
       "Install failed - the package signature names no version."},
      {"tc-otherversion", "1.0.180", "corepkg-osx.zip",
       "Install failed - the package is version 1.0.178, but its signature names 1.0.180."},
      {"tc-prefix", "1.0", "corepkg-osx.zip",
       "Install failed - the package is version 1.0.178, but its signature names 1.0."},
      {"tc-otherfile", "1.0.178", "corepkg-linux.zip", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // Published unsigned and then signed by hand, because publishZip would take the version for
    // the comment from the entries themselves.
    publishZip(c.site, coreEntries("1.0.178"), "");
    const std::string zip = siteDir(c.site) + "/corepkg-osx.zip";
    ASSERT_TRUE(install_test::signPackage(zip, kSecretKey, c.signedVersion, c.fileName));
    EXPECT_FALSE(install(c.site));
    std::vector<std::string> lines = logMessages(installLog());
    ASSERT_GE(lines.size(), 2u);
    if (c.line) {
      EXPECT_EQ(c.line, lines[lines.size() - 2]);
    } else {
      // Just the start of the line is compared; what follows the file name is left open.
      EXPECT_EQ(0u, lines[lines.size() - 2].find(
                        "Install failed - the signature is not for corepkg-osx.zip"))
          << lines[lines.size() - 2];
    }
    EXPECT_FALSE(exists(inPlugin("core.ini")));
    expectNoStaging();
  }
}

// Another process holds the install lock: the request is refused at once, like a second one
// in this process, and nothing changes; once that process is done, an install goes through.
TEST_F(InstallTest, InstallRunningInAnotherProcessIsRefused) {
  publishWithTool("other-proc", "1.0.177");
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", pluginDir()}));
  const std::string lock = inPlugin("install-core.lock");
  // toParent tells the test that the lock is held, and toChild keeps the holder waiting. Each side
  // closes the ends it does not use, because the child's own copy of the write end would keep its
  // read from ever returning.
  int toParent[2], toChild[2];
  ASSERT_EQ(0, ::pipe(toParent));
  ASSERT_EQ(0, ::pipe(toChild));
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // The child leaves through _exit on each path, so it does not run the test program's exit
    // handlers or go on with the tests.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    if (::write(toParent[1], "x", 1) != 1) _exit(1);
    char c;
    (void)!::read(toChild[0], &c, 1);  // returns once the test closes its end
    _exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  char c = 0;
  // One byte means the lock is taken. If the child failed instead, its end of the pipe is closed
  // and read returns 0, which fails the test rather than hanging it.
  ASSERT_EQ(1, ::read(toParent[0], &c, 1));
  ::close(toParent[0]);
  openPage("other-proc/index.html");
  EXPECT_EQ(Value(false), callInstallCore({Value(callback_)}).value);
  EXPECT_FALSE(InstallThread::isInstallRunning());
  ::close(toChild[1]);
  int status = 0;
  // The kernel drops the lock when the holder exits, so waiting for it here makes sure the lock is
  // free before the next install is tried.
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(callbackCalls().empty());
  EXPECT_FALSE(exists(inPlugin("core.ini")));
  // The lock file made by the holder is still there; its existence alone must not block an
  // install. The check after this expects the file to be gone.
  EXPECT_TRUE(install("other-proc"));
  expectNoStaging();
}

TEST_F(InstallTest, ParametersAreCheckedBeforeAnyThread) {
  openPage("params/index.html");
  struct Case {
    std::vector<Value> args;
    const char* exception;
  };
  // Covers the count, the type and the form of the arguments. "1.x" and "1. 2" start like
  // versions, so the whole string has to be checked.
  const Case cases[] = {
      {{}, "Wrong number of parameters to Plugin.installCore (takes one to two parameters)."},
      {{Value(callback_), Value("1.0"), Value(3)},
       "Wrong number of parameters to Plugin.installCore (takes one to two parameters)."},
      {{Value(callback_), Value(callback_)},
       "Second parameter to Plugin.installCore is not a string."},
      {{Value(callback_), Value::null()},  // "null"
       "Second parameter to Plugin.installCore is not a valid version number."},
      {{Value(callback_), Value("1.x")},
       "Second parameter to Plugin.installCore is not a valid version number."},
      {{Value(callback_), Value("1. 2")},
       "Second parameter to Plugin.installCore is not a valid version number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exception);
    testbrowser::CallResult r = callInstallCore(c.args);
    EXPECT_EQ(c.exception, r.exception()) << r;
    EXPECT_FALSE(InstallThread::isInstallRunning());
  }
  // No log file means that each of these calls was turned down before an install wrote its first
  // line.
  EXPECT_FALSE(exists(installLog()));
}

}  // namespace
