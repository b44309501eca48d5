// The file dialogs through the desktop portal: a stand-in portal (stand_in_portal.py) on a
// private session bus of its own (dbus-run-session) answers as a user would, and the panels
// must give the page what zenity would have given it, fall back to the dialog program only
// where there is no portal to ask, and never wait for ever on a portal that went away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ChildLauncher.h"
#include "Desktop.h"
#include "Desktop_linux.h"
#include "FileChooserPortal_linux.h"
#include "ScopedFd.h"
#include "fake_dialog_support.h"

namespace {

using testsupport::ScopedEnv;
using Paths = std::vector<std::string>;

// A private session bus holding the stand-in; the bus ends with it, when its input closes.
class StandInPortal {
 public:
  explicit StandInPortal(bool withPortal = true) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    ScopedFd childIn(in[0]);
    input_.reset(in[1]);
    ScopedFd output(out[0]);
    ScopedFd childOut(out[1]);
    std::vector<std::string> args = {std::string("--config-file=") + PRIVATE_SESSION_CONF, "--",
                                     TARSEL_PYTHON, STAND_IN_PORTAL, dir()};
    if (!withPortal) args.push_back("--no-portal");
    ChildLauncher launcher("/usr/bin/dbus-run-session", args);
    launcher.mapDescriptor(0, childIn.get());
    launcher.mapDescriptor(1, childOut.get());
    launcher.mapToDevNull(2);  // the bus daemon's complaints about its descriptor limit
    launcher.waitForExec();
    int error = 0;
    if (launcher.launch(pid_, error) != ChildLauncher::Result::started) return;
    childOut.reset();
    // Its first line says it owns its name, and on which bus.
    std::string line;
    char c = 0;
    while (read(output.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "ready ";
    if (line.compare(0, prefix.size(), prefix) == 0) address_ = line.substr(prefix.size());
  }
  ~StandInPortal() { end(); }
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  // The stand-in and its bus end: a caller still waiting on it sees its connection close.
  void end() {
    input_.reset();
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_.path(); }
  void answer(const std::string& json) const { testsupport::writeFile(dir() + "/answer.json", json); }
  int requests() const {
    int n = 0;
    while (std::filesystem::exists(dir() + "/request-" + std::to_string(n + 1) + ".json")) ++n;
    return n;
  }
  std::string request(int n) const {
    return testsupport::readFile(dir() + "/request-" + std::to_string(n) + ".json");
  }

 private:
  testsupport::TempDir dir_;
  ScopedFd input_;
  pid_t pid_ = -1;
  std::string address_;
};

// The session points at the stand-in; "zenity" in PATH is the stand-in dialog, so a fallback
// shows in its calls.
class PortalTest : public ::testing::Test {
 protected:
  explicit PortalTest(bool withPortal = true) : portal_(withPortal) {}
  void SetUp() override {
    ASSERT_FALSE(portal_.address().empty()) << "the stand-in portal did not start";
    std::filesystem::create_symlink(FAKE_DIALOG_PATH, bin_.path() + "/zenity");
  }

  StandInPortal portal_;
  testsupport::TempDir bin_;
  desktoptest::FakeDialog zenity_;
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", portal_.address()};
  ScopedEnv path_{"PATH", bin_.path()};
  ScopedEnv setting_{"TARSEL_DIALOG_PROGRAM", std::nullopt};
};

class NoPortalTest : public PortalTest {
 protected:
  NoPortalTest() : PortalTest(false) {}
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PortalTest, OpenPanelGivesThePathsOfTheChosenUris) {
  portal_.answer(R"({"response": 0, "uris": ["file:///home/u/a%20b.eml", "file:///home/u/c"]})");
  Paths paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("Import", paths));
  EXPECT_EQ(paths, (Paths{"/home/u/a b.eml", "/home/u/c"}));
  ASSERT_EQ(portal_.requests(), 1);
  const std::string request = portal_.request(1);
  EXPECT_TRUE(has(request, R"("method": "OpenFile")")) << request;
  EXPECT_TRUE(has(request, R"("title": "Import")")) << request;
  EXPECT_TRUE(has(request, R"("multiple": true)")) << request;
  EXPECT_TRUE(has(request, R"("handle_token": "tarsel)")) << request;
  EXPECT_FALSE(has(request, R"("directory")")) << request;
  EXPECT_EQ(zenity_.calls(), 0);
}

TEST_F(PortalTest, SavePanelSuggestsTheNameAndGivesOnePath) {
  portal_.answer(R"({"response": 0, "uris": ["file:///home/u/out/message.eml"]})");
  std::string path;
  ASSERT_TRUE(desktop_platform::runSavePanel("Save message", "message.eml", path));
  EXPECT_EQ(path, "/home/u/out/message.eml");
  const std::string request = portal_.request(1);
  EXPECT_TRUE(has(request, R"("method": "SaveFile")")) << request;
  EXPECT_TRUE(has(request, R"("title": "Save message")")) << request;
  EXPECT_TRUE(has(request, R"("current_name": "message.eml")")) << request;
}

TEST_F(PortalTest, SaveAllIsADirectoryChooserTitledAndConfirmedSaveAll) {
  portal_.answer(R"({"response": 0, "uris": ["file:///home/u/export"]})");
  std::string directory;
  ASSERT_TRUE(desktop_platform::runSaveAllPanel("", directory));
  EXPECT_EQ(directory, "/home/u/export");
  const std::string request = portal_.request(1);
  EXPECT_TRUE(has(request, R"("method": "OpenFile")")) << request;
  EXPECT_TRUE(has(request, R"("title": "Save All")")) << request;
  EXPECT_TRUE(has(request, R"("directory": true)")) << request;
  EXPECT_TRUE(has(request, R"("accept_label": "Save All")")) << request;
}

TEST_F(PortalTest, EmptyTitlesGetTheirDefaults) {
  portal_.answer(R"({"response": 1})");
  Paths paths;
  std::string path;
  EXPECT_FALSE(desktop_platform::runOpenPanel("", paths));
  EXPECT_FALSE(desktop_platform::runSavePanel("", "", path));
  EXPECT_TRUE(has(portal_.request(1), R"("title": "Open")")) << portal_.request(1);
  EXPECT_TRUE(has(portal_.request(2), R"("title": "Save")")) << portal_.request(2);
  EXPECT_FALSE(has(portal_.request(2), "current_name")) << portal_.request(2);
}

// A cancel, the portal's "ended some other way", and an answer naming nothing local are all
// no choice, and none of them shows a second dialog.
TEST_F(PortalTest, CancelAndAnswersWithoutALocalFileAreNoChoice) {
  const char* const answers[] = {
      R"({"response": 1})",
      R"({"response": 2})",
      R"({"response": 0, "uris": []})",
      R"({"response": 0})",
      R"({"response": 0, "uris": ["sftp://host/a", "file://otherhost/b", "file:///x%00y"]})",
  };
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
    SCOPED_TRACE(answers[i]);
    portal_.answer(answers[i]);
    Paths paths;
    EXPECT_FALSE(desktop_platform::runOpenPanel("t", paths));
    EXPECT_TRUE(paths.empty());
  }
  EXPECT_EQ(zenity_.calls(), 0);
}

TEST_F(PortalTest, OnlyTheLocalFilesOfAnAnswerAreGiven) {
  portal_.answer(R"({"response": 0, "uris": ["smb://server/share/a", "file:///home/u/b"]})");
  Paths paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("t", paths));
  EXPECT_EQ(paths, Paths{"/home/u/b"});
}

// Another program on the bus may send a Response on our request's path: only the portal's
// counts.
TEST_F(PortalTest, AResponseFromAnotherPeerIsIgnored) {
  portal_.answer(R"({"forge": ["file:///forged"], "response": 0, "uris": ["file:///home/u/real"]})");
  Paths paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("t", paths));
  EXPECT_EQ(paths, Paths{"/home/u/real"});
}

// The bus stays up, so nothing but its word that the portal's name has gone can end the wait.
TEST_F(PortalTest, APortalThatLeavesWithoutAnAnswerIsACancelNotAHang) {
  portal_.answer(R"({"vanish": true})");
  Paths paths;
  std::future<bool> chosen = std::async(std::launch::async, [&paths] {
    return desktop_platform::runOpenPanel("t", paths);
  });
  if (chosen.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the dialog still waits for a portal that left the bus";
    portal_.end();  // its bus goes too, which ends the wait
  }
  EXPECT_FALSE(chosen.get());
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(zenity_.calls(), 0);
}

TEST_F(PortalTest, ARefusedRequestFallsBackToTheDialogProgram) {
  portal_.answer(R"({"error": "org.freedesktop.DBus.Error.AccessDenied"})");
  zenity_.answer(0, "/home/u/from-zenity\n");
  std::string path;
  ASSERT_TRUE(desktop_platform::runSavePanel("Save message", "m.eml", path));
  EXPECT_EQ(path, "/home/u/from-zenity");
  EXPECT_EQ(portal_.requests(), 1);
  ASSERT_EQ(zenity_.calls(), 1);
  EXPECT_EQ(zenity_.call(1)[1], "--file-selection");
}

// The setting names the program to use: no portal is asked.
TEST_F(PortalTest, TheDialogProgramSettingIsUsedInsteadOfThePortal) {
  portal_.answer(R"({"response": 0, "uris": ["file:///home/u/portal"]})");
  zenity_.answer(0, "/home/u/setting\n");
  ScopedEnv setting("TARSEL_DIALOG_PROGRAM", std::string(FAKE_DIALOG_PATH));
  Paths paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("t", paths));
  EXPECT_EQ(paths, Paths{"/home/u/setting"});
  EXPECT_EQ(portal_.requests(), 0);
}

// plumo-host shows dialogs on worker threads: each has a connection of its own.
TEST_F(PortalTest, DialogsOnTwoThreadsAtOnceEachGetTheirAnswer) {
  portal_.answer(R"({"response": 0, "uris": ["file:///home/u/same"]})");
  Paths first;
  Paths second;
  bool firstChosen = false;
  bool secondChosen = false;
  std::thread a([&] { firstChosen = desktop_platform::runOpenPanel("a", first); });
  std::thread b([&] { secondChosen = desktop_platform::runOpenPanel("b", second); });
  a.join();
  b.join();
  EXPECT_TRUE(firstChosen && secondChosen);
  EXPECT_EQ(first, Paths{"/home/u/same"});
  EXPECT_EQ(second, Paths{"/home/u/same"});
  EXPECT_EQ(portal_.requests(), 2);
}

TEST_F(NoPortalTest, ASessionWithoutAPortalUsesTheDialogProgram) {
  zenity_.answer(0, "/home/u/a///home/u/b\n");
  Paths paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("t", paths));
  EXPECT_EQ(paths, (Paths{"/home/u/a", "/home/u/b"}));
}

TEST_F(NoPortalTest, NoSessionBusAtAllUsesTheDialogProgram) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=") + bin_.path() + "/no-bus");
  zenity_.answer(0, "/home/u/a\n");
  std::string path;
  ASSERT_TRUE(desktop_platform::runSaveAllPanel("", path));
  EXPECT_EQ(path, "/home/u/a");
}

TEST(PortalUri, FileUrisToPaths) {
  struct Case {
    const char* uri;
    bool ok;
    const char* path;
  };
  const Case cases[] = {
      {"file:///tmp/a", true, "/tmp/a"},
      {"file://localhost/tmp/a", true, "/tmp/a"},
      {"file:///tmp/a%20b%2Fc", true, "/tmp/a b/c"},
      {"file:///caf%C3%A9", true, "/caf\xC3\xA9"},
      {"file:///", true, "/"},
      {"file:///tmp/a%2", false, ""},
      {"file:///tmp/a%zz", false, ""},
      {"file:///tmp/a%00b", false, ""},
      {"file:///tmp/a?q", false, ""},
      {"file://host/tmp/a", false, ""},
      {"file:", false, ""},
      {"file://", false, ""},
      {"http://localhost/tmp/a", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string path = "unchanged";
    EXPECT_EQ(desktop_portal::pathFromFileUri(c.uri, path), c.ok);
    EXPECT_EQ(path, c.ok ? std::string(c.path) : std::string("unchanged"));
  }
}

}  // namespace
