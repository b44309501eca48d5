// The Core object under a process limit, through the test browser and the built plug-in, as an
// ordinary user: every link takes two threads and a core process, so a page that starts links
// one after another runs the user out of tasks. The browser must not abort: a thread that
// cannot be made is a start that returns false, and a core that cannot be forked ends its link
// with exactly one onDropped. Then, with room again, the same page starts links.
//
// Root is exempt from process limits, so each case runs the page in a child process started
// through setpriv as a user id of its own (no other process counts against its limit) and
// prlimit; the child reports what it saw on its standard output.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestBrowser.h"
#include "corepage_support.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

using corepage::PageCallbacks;
using testbrowser::ObjectRef;
using testbrowser::Value;
namespace fs = std::filesystem;

constexpr const char* kChildFlag = "--limit-child";

// ---- the child: one page starting links until one fails ----------------------------------

struct ChildReport {
  std::string failures;  // empty when every check held
  void check(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

std::string pluginLog(const fs::path& dataHome) {
  return testsupport::readFileIfAny(dataHome / "Tarsel" / "Plugin" / "plugin.log").value_or("");
}

// Prints "links=N end=false|dropped" and returns the exit status (0: every check held).
int runChild(const fs::path& dataHome) {
  ChildReport report;
  std::string end = "none";
  size_t started = 0;
  {
    testbrowser::Browser browser;
    testbrowser::InstanceOptions options;
    options.pageUrl = "http://127.0.0.1:8080/app/index.html";
    testbrowser::Instance& instance = browser.createInstance(options);
    ObjectRef plugin = instance.scriptableObject();
    std::vector<ObjectRef> cores;
    std::vector<std::unique_ptr<PageCallbacks>> pages;
    auto newCore = [&] {
      cores.push_back(browser.invoke(plugin, "createModule", {"Core"}).value.asObject());
      pages.push_back(std::make_unique<PageCallbacks>(browser));
    };
    auto startLast = [&] {
      return browser.invoke(cores.back(), "startup",
                            {Value(pages.back()->onMessage), Value(pages.back()->onDropped),
                             "echo", "x", false, false});
    };
    for (size_t i = 0; i < 400 && end == "none"; ++i) {
      newCore();
      const testbrowser::CallResult r = startLast();
      report.check(!r.threw(), "startup threw: " + r.exception());
      if (r.value == Value(false)) {
        end = "false";
        break;
      }
      report.check(r.value == Value(true), "startup gave " + r.value.describe());
      (void)browser.invoke(cores.back(), "sendMessage", {"{}", "echo", 1});
      PageCallbacks& page = *pages.back();
      if (!browser.pumpUntil([&] { return !page.events.empty(); })) {
        report.check(false, "link " + std::to_string(i) + " got neither a reply nor onDropped");
        break;
      }
      if (page.dropped() > 0) {
        end = "dropped";
      } else {
        ++started;
      }
    }
    // The failed link's end is told once: nothing more comes for it while the others answer.
    for (size_t i = 0; i + 1 < cores.size(); ++i) {
      (void)browser.invoke(cores[i], "sendMessage", {"{}", "echo", 2});
    }
    report.check(browser.pumpUntil([&] {
      for (size_t i = 0; i + 1 < pages.size(); ++i) {
        if (pages[i]->messages.size() < 2) return false;
      }
      return true;
    }),
                 "the links started before the failure stopped answering");
    if (end == "dropped") {
      report.check(pages.back()->events.size() == 1 && pages.back()->dropped() == 1,
                   "the link whose core could not be forked got:" + pages.back()->describe());
      report.check(pluginLog(dataHome).find("Unable to fork child process, errno 11.") !=
                       std::string::npos,
                   "no fork failure in plugin.log");
    } else if (end == "false") {
      report.check(pages.back()->events.empty(), "a link that did not start was called back");
      report.check(pluginLog(dataHome).find("Unable to create thread, error 11.") !=
                       std::string::npos,
                   "no thread failure in plugin.log");
    } else {
      report.check(false, "the process limit was never reached");
    }
    for (const ObjectRef& core : cores) {
      report.check(browser.invoke(core, "disconnect").value == Value(true), "disconnect failed");
    }
    // Room again (the soft limit back to the hard one): the same page starts a link.
    struct rlimit limit;
    (void)getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NPROC, &limit);
    newCore();
    report.check(startLast().value == Value(true), "no start after the limit was lifted");
    (void)browser.invoke(cores.back(), "sendMessage", {"{}", "echo", 3});
    report.check(browser.pumpUntil([&] { return pages.back()->messages.size() == 1; }),
                 "no reply after the limit was lifted:" + pages.back()->describe());
    for (const ObjectRef& core : cores) (void)browser.invoke(core, "disconnect");
    cores.clear();
    pages.clear();
    plugin = {};
  }
  std::printf("links=%zu end=%s\n", started, end.c_str());
  std::fputs(report.failures.c_str(), stderr);
  return report.failures.empty() ? 0 : 1;
}

// ---- the parent ---------------------------------------------------------------------------

// A user id no process has: the limit then counts only the child's own threads and cores (not
// even the cores of an earlier run, which may still be ending).
unsigned freshUserId(int run) {
  return 3000000u + (static_cast<unsigned>(::getpid()) % 100000u) * 8u + static_cast<unsigned>(run);
}

struct ChildRun {
  int status = -1;
  std::string out;
};

ChildRun runLimited(const fs::path& root, unsigned uid, int tasks) {
  const fs::path dataHome = root / "data";
  const fs::path pluginDir = dataHome / "Tarsel" / "Plugin";
  fs::create_directories(pluginDir);
  testsupport::writeFile(pluginDir / "core.ini",
                         "[install]\nlocation=" +
                             (fs::path(TARSEL_BINARY_DIR) / "examples/echocore/hostile").string() +
                             "\n");
  const std::string owner = std::to_string(uid) + ":" + std::to_string(uid);
  const std::string command =
      "chown -R " + owner + " '" + root.string() + "' && HOME='" + root.string() +
      "' XDG_DATA_HOME='" + dataHome.string() + "' prlimit --nproc=" + std::to_string(tasks) +
      ": setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
      " --clear-groups -- /proc/" + std::to_string(::getpid()) + "/exe " + kChildFlag + " '" +
      dataHome.string() + "' 2>&1";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
  run.status = ::pclose(pipe);
  return run;
}

// Three limits one task apart: wherever the count stops, some link finds no thread for its
// start and some link's core finds no process.
TEST(ProcessLimit, ThreadsAndCoresThatCannotBeMadeAreFailedStartsNotAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the page as a user of its own";
  std::set<std::string> ends;
  for (int tasks : {31, 32, 33}) {
    SCOPED_TRACE(tasks);
    testsupport::TempDir root;
    (void)::chmod(root.path().c_str(), 0755);
    const ChildRun run = runLimited(root.path(), freshUserId(tasks % 8), tasks);
    ASSERT_TRUE(WIFEXITED(run.status)) << "the page's process did not end normally (status "
                                       << run.status << "):\n" << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    const size_t at = run.out.find("end=");
    ASSERT_NE(at, std::string::npos) << run.out;
    ends.insert(run.out.substr(at + 4, run.out.find('\n', at) - at - 4));
    // Three tasks a link: about a third of the limit started (a sanitizer may keep a thread).
    const size_t links = std::stoul(run.out.substr(run.out.find("links=") + 6));
    EXPECT_LE(links, static_cast<size_t>(tasks - 1) / 3) << run.out;
    EXPECT_GE(links, static_cast<size_t>(tasks - 1) / 3 - 1) << run.out;
  }
  EXPECT_EQ(ends, (std::set<std::string>{"dropped", "false"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return runChild(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
