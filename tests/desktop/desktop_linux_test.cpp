// The Linux platform layer of the Desktop module: the argument vectors given to zenity and
// kdialog, the splitting of what they print, and the starting of programs (no shell, no leaked
// descriptors, exit status and output as the program gave them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Desktop.h"
#include "Desktop_linux.h"
#include "fake_dialog_support.h"

using desktop_linux::DialogSyntax;
using desktoptest::Args;

namespace {

using testsupport::ScopedEnv;

// Each test talks to its own stand-in dialog.
class FakeDialogTest : public ::testing::Test {
 protected:
  void answer(int status, const std::string& output) { fake_.answer(status, output); }
  Args call(int n) const { return fake_.call(n); }
  bool called(int n) const { return fake_.called(n); }

  desktoptest::FakeDialog fake_;
  // Initialised from fake_, so it has to stay declared after it: members are constructed in the
  // order of their declaration.
  const std::string& dir_ = fake_.dir();
};

TEST(DesktopLinuxArgs, ZenityAndKdialogVectors) {
  struct Case {
    const char* what;
    Args got;
    Args want;
  };
  // These vectors hold the arguments alone; the program's path is put in front when it is started.
  // An empty title or name adds no argument, except for save all, which falls back to "Save All".
  // kdialog gets its title before the mode option and a file name after "--", so "-x.txt" is read
  // as a name and not as an option.
  const Case cases[] = {
      {"zenity open, no title", desktop_linux::openPanelArgs(DialogSyntax::zenity, ""),
       {"--file-selection", "--multiple", "--separator=//"}},
      {"zenity open, title", desktop_linux::openPanelArgs(DialogSyntax::zenity, "Pick"),
       {"--file-selection", "--multiple", "--separator=//", "--title=Pick"}},
      // A title that looks like an option stays the value of --title.
      {"zenity open, dashed title", desktop_linux::openPanelArgs(DialogSyntax::zenity, "--save"),
       {"--file-selection", "--multiple", "--separator=//", "--title=--save"}},
      {"zenity save, nothing", desktop_linux::savePanelArgs(DialogSyntax::zenity, "", ""),
       {"--file-selection", "--save", "--confirm-overwrite"}},
      {"zenity save, both", desktop_linux::savePanelArgs(DialogSyntax::zenity, "T", "a b.txt"),
       {"--file-selection", "--save", "--confirm-overwrite", "--title=T", "--filename=a b.txt"}},
      {"zenity save all, default", desktop_linux::saveAllPanelArgs(DialogSyntax::zenity, ""),
       {"--file-selection", "--directory", "--title=Save All"}},
      {"zenity save all, title", desktop_linux::saveAllPanelArgs(DialogSyntax::zenity, "Export"),
       {"--file-selection", "--directory", "--title=Export"}},
      {"kdialog open", desktop_linux::openPanelArgs(DialogSyntax::kdialog, ""),
       {"--getopenfilename", "--multiple", "--separate-output"}},
      {"kdialog open, title", desktop_linux::openPanelArgs(DialogSyntax::kdialog, "Pick"),
       {"--title=Pick", "--getopenfilename", "--multiple", "--separate-output"}},
      {"kdialog save, name", desktop_linux::savePanelArgs(DialogSyntax::kdialog, "", "-x.txt"),
       {"--getsavefilename", "--", "-x.txt"}},
      {"kdialog save all", desktop_linux::saveAllPanelArgs(DialogSyntax::kdialog, ""),
       {"--title=Save All", "--getexistingdirectory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DesktopLinuxOutput, SplitsWithoutAmbiguity) {
  struct Case {
    const char* output;
    const char* separator;
    Args want;
  };
  // One final newline is dropped first, then the text is cut at each separator. In "/a///b c" the
  // first "//" is at index 2, which leaves "/a" before it and "/b c" after it, with the leading
  // slash kept. Output with nothing in it gives an empty list, not a list holding one empty path.
  // An empty separator means no cutting: the whole output is one path.
  const Case cases[] = {
      {"", "//", {}},
      {"\n", "//", {}},
      {"/a\n", "//", {"/a"}},
      {"/a", "//", {"/a"}},
      // zenity puts the separator between absolute paths: "/a" "//" "/b c" is "/a///b c".
      {"/a///b c///d\n", "//", {"/a", "/b c", "/d"}},
      {"/a//b\n", "//", {"/a", "b"}},
      // A newline inside a name is part of it; only the final one is the dialog's.
      {"/x/new\nline///y\n", "//", {"/x/new\nline", "/y"}},
      {"/ends in newline\n\n", "", {"/ends in newline\n"}},
      {"/a\n/b\n", "\n", {"/a", "/b"}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(desktop_linux::splitDialogOutput(cases[i].output, cases[i].separator), cases[i].want);
  }
}

TEST(DesktopLinuxFind, ProgramLookup) {
  std::string found;
  // The search goes on past a directory that does not exist and past the empty entry between the
  // two colons, which a shell would take for the working directory.
  EXPECT_TRUE(desktop_linux::findProgram("sh", "/nonexistent::/bin", found));
  EXPECT_EQ(found, "/bin/sh");
  EXPECT_FALSE(desktop_linux::findProgram("sh", "/nonexistent", found));
  // A name with a slash in it is tested as it stands, so the empty search list does not matter.
  EXPECT_TRUE(desktop_linux::findProgram(FAKE_DIALOG_PATH, "", found));
  EXPECT_FALSE(desktop_linux::findProgram("/etc/passwd", "", found));  // not executable
  // Directories usually carry execute permission too, so a check of the permission alone would
  // take this one for a program.
  EXPECT_FALSE(desktop_linux::findProgram("/bin", "", found));         // a directory
  // Joined to the search entry, an empty name would give "/bin/", which exists but is no program.
  EXPECT_FALSE(desktop_linux::findProgram("", "/bin", found));
}

TEST_F(FakeDialogTest, ArgumentsReachTheProgramUntouchedByAnyShell) {
  answer(0, "output\n");
  // A shell reading these would split the first at its space, strip the quotes, run the fourth,
  // end the command at the semicolon, expand the star and lose the empty one. The fourth leaves a
  // file behind if it is ever run, and the last check looks for that file.
  const Args args = {"a b", "'q'", "\"dq\"", "$(touch " + dir_ + "/pwned)", "semi;colon",
                     "new\nline", "*", ""};
  desktop_linux::ProgramResult result;
  ASSERT_TRUE(desktop_linux::runProgram(FAKE_DIALOG_PATH, args, result));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "output\n");
  Args want = {FAKE_DIALOG_PATH};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(call(1), want);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
}

TEST_F(FakeDialogTest, ExitStatusAndOutputComeBackAsGiven) {
  // The length is given because a constructor that reads up to the NUL would stop after 11 of the
  // 16 bytes: 7 for the first line and 4 for "line".
  std::string bytes("line 1\nline\0two\n", 16);
  answer(7, bytes);
  desktop_linux::ProgramResult result;
  // True means only that the program was started. How it ended is in the result, so a status of 7
  // is still a successful run here.
  ASSERT_TRUE(desktop_linux::runProgram(FAKE_DIALOG_PATH, {}, result));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.output, bytes);
}

TEST(DesktopLinuxRun, MissingProgramFailsToStart) {
  desktop_linux::ProgramResult result;
  // A failed start is told by the return value and not by an exit status, which keeps a missing
  // program apart from one that ran and failed.
  EXPECT_FALSE(desktop_linux::runProgram("/nonexistent/zenity", {}, result));
}

TEST(DesktopLinuxRun, DescriptorsOfTheBrowserAreNotInherited) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off in the copy, so 57 would stay open across an exec unless
  // runProgram sees to it. The high number is also easy to find in the listing.
  ASSERT_EQ(dup2(fd, 57), 57);
  close(fd);
  desktop_linux::ProgramResult result;
  ASSERT_TRUE(desktop_linux::runProgram("/bin/ls", {"/proc/self/fd"}, result));
  close(57);
  EXPECT_EQ(result.status, 0);
  // Writing to a pipe, ls prints one sorted name per line, so the three standard descriptors stand
  // together. The list is not compared whole because ls opens one more descriptor to read the
  // directory.
  EXPECT_NE(result.output.find("0\n1\n2\n"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("57"), std::string::npos) << result.output;
}

TEST(DesktopLinuxRun, ChildGetsTheBrowsersEnvironment) {
  ScopedEnv marker("DESKTOP_TEST_MARKER", "value with spaces");
  desktop_linux::ProgramResult result;
  ASSERT_TRUE(desktop_linux::runProgram("/usr/bin/env", {}, result));
  // The newlines at both ends make the match cover a full line, so a value cut at its first space
  // would not pass.
  EXPECT_NE(result.output.find("\nDESKTOP_TEST_MARKER=value with spaces\n"), std::string::npos);
  EXPECT_NE(result.output.find("PATH="), std::string::npos);
}

TEST(DesktopLinuxRun, UncapturedOutputGoesNowhere) {
  desktop_linux::ProgramResult result;
  // With the last argument false the output is not collected, but the exit status is still
  // reported.
  ASSERT_TRUE(desktop_linux::runProgram("/bin/echo", {"hi"}, result, false));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
}

TEST_F(FakeDialogTest, OpenPanelThroughTheSetting) {
  ScopedEnv dialog("TARSEL_DIALOG_PROGRAM", FAKE_DIALOG_PATH);
  answer(0, "/a/one///b/two words///c/three\n");
  std::vector<std::string> paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("Title", paths));
  EXPECT_EQ(paths, (Args{"/a/one", "/b/two words", "/c/three"}));
  EXPECT_EQ(call(1), (Args{FAKE_DIALOG_PATH, "--file-selection", "--multiple", "--separator=//",
                           "--title=Title"}));
}

TEST_F(FakeDialogTest, CancelErrorAndEmptyAnswerAreNoChoice) {
  ScopedEnv dialog("TARSEL_DIALOG_PROGRAM", FAKE_DIALOG_PATH);
  struct Case {
    int status;
    const char* output;
  };
  // Only status 0 together with a path counts as a choice. Any other status discards the output,
  // even when it holds a path, and a lone newline is empty once the final newline is dropped.
  const Case cases[] = {{1, ""}, {1, "/ignored\n"}, {5, "/timeout\n"}, {255, ""}, {0, ""},
                        {0, "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.output);
    answer(c.status, c.output);
    std::vector<std::string> paths;
    std::string path;
    // Each panel has to return false and also leave its output variable without a path, so a
    // caller that looks only at the variable sees no choice either.
    EXPECT_FALSE(desktop_platform::runOpenPanel("", paths));
    EXPECT_FALSE(desktop_platform::runSavePanel("", "", path));
    EXPECT_FALSE(desktop_platform::runSaveAllPanel("", path));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(path, "");
  }
}

TEST_F(FakeDialogTest, KdialogNamedSettingUsesKdialogSyntax) {
  // The syntax follows the file name in the setting, and the link is not resolved for that: the
  // same binary is now addressed as kdialog, and argv[0] is the link's own path.
  std::string link = dir_ + "/kdialog";
  std::filesystem::create_symlink(FAKE_DIALOG_PATH, link);
  ScopedEnv dialog("TARSEL_DIALOG_PROGRAM", link);
  // In kdialog syntax the paths are separated by newlines, so this is two paths, the first with a
  // space in it.
  answer(0, "/a b\n/c\n");
  std::vector<std::string> paths;
  ASSERT_TRUE(desktop_platform::runOpenPanel("", paths));
  EXPECT_EQ(paths, (Args{"/a b", "/c"}));
  std::string dir;
  answer(0, "/chosen dir\n");
  ASSERT_TRUE(desktop_platform::runSaveAllPanel("", dir));
  EXPECT_EQ(dir, "/chosen dir");
  EXPECT_EQ(call(1), (Args{link, "--getopenfilename", "--multiple", "--separate-output"}));
  EXPECT_EQ(call(2), (Args{link, "--title=Save All", "--getexistingdirectory"}));
}

TEST_F(FakeDialogTest, DialogProgramSearchedInPathByName) {
  std::filesystem::create_symlink(FAKE_DIALOG_PATH, dir_ + "/zenity");
  // PATH holds just this directory, so an installed zenity or kdialog cannot be found in place of
  // the link.
  ScopedEnv path("PATH", dir_);
  ScopedEnv none("TARSEL_DIALOG_PROGRAM", "");
  answer(0, "/saved here.txt\n");
  std::string saved;
  ASSERT_TRUE(desktop_platform::runSavePanel("", "x.txt", saved));
  EXPECT_EQ(saved, "/saved here.txt");
  EXPECT_EQ(call(1)[0], dir_ + "/zenity");
}

TEST_F(FakeDialogTest, NoDialogProgramIsNoChoice) {
  ScopedEnv path("PATH", dir_);  // neither zenity nor kdialog in it
  ScopedEnv none("TARSEL_DIALOG_PROGRAM", "");
  std::vector<std::string> paths;
  EXPECT_FALSE(desktop_platform::runOpenPanel("", paths));
  // Laid over the setting above for the rest of the test. The scopes end in reverse order, so this
  // one is undone first.
  ScopedEnv missing("TARSEL_DIALOG_PROGRAM", dir_ + "/missing-dialog");
  EXPECT_FALSE(desktop_platform::runOpenPanel("", paths));
  EXPECT_FALSE(called(1));
}

// Unsets an environment variable and enters a directory for one scope.
class UnsetEnvInDirectory {
 public:
  UnsetEnvInDirectory(const char* name, const std::string& dir) : name_(name) {
    // The old value is copied before unsetenv, after which the pointer from getenv may no longer
    // be used. had_ keeps a variable that was set to an empty value apart from one that was not
    // set.
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    unsetenv(name);
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~UnsetEnvInDirectory() {
    std::filesystem::current_path(oldDir_);
    // A variable that did not exist before needs nothing here, as it is still unset.
    if (had_) setenv(name_, old_.c_str(), 1);
  }
  // A copy would put the directory and the variable back a second time.
  UnsetEnvInDirectory(const UnsetEnvInDirectory&) = delete;
  UnsetEnvInDirectory& operator=(const UnsetEnvInDirectory&) = delete;

 private:
  // The pointer is kept, not the text, so the name has to outlive the object; a string literal
  // does.
  const char* name_;
  bool had_ = false;
  std::string old_;
  std::filesystem::path oldDir_;
};

TEST_F(FakeDialogTest, WithoutPathProgramsComeFromTheSystemDirectoriesNotTheWorkingOne) {
  std::filesystem::create_symlink(FAKE_DIALOG_PATH, dir_ + "/tarsel-test-opener");
  UnsetEnvInDirectory noPath("PATH", dir_);
  answer(0, "");
  {
    // A bare name that exists in the working directory and not in the system ones. With no PATH
    // set, it must not be found.
    ScopedEnv opener("TARSEL_OPEN_PROGRAM", "tarsel-test-opener");
    EXPECT_FALSE(desktop_platform::openDocument("/x"));
    EXPECT_FALSE(called(1)) << "a program in the working directory was run";
  }
  // The counterpart: a standard program is still found without PATH, so the refusal above is not
  // just a lookup that always fails.
  ScopedEnv opener("TARSEL_OPEN_PROGRAM", "true");
  EXPECT_TRUE(desktop_platform::openDocument("/x"));
}

TEST_F(FakeDialogTest, OpenDocumentSucceedsOnlyWhenTheOpenerExitsZero) {
  ScopedEnv opener("TARSEL_OPEN_PROGRAM", FAKE_DIALOG_PATH);
  answer(0, "");
  EXPECT_TRUE(desktop_platform::openDocument("/some dir/doc.txt"));
  EXPECT_EQ(call(1), (Args{FAKE_DIALOG_PATH, "/some dir/doc.txt"}));
  answer(3, "");  // xdg-open: no application for the file
  EXPECT_FALSE(desktop_platform::openDocument("/x"));
  // An opener that cannot be started gives the same false as one that exits with an error.
  ScopedEnv missing("TARSEL_OPEN_PROGRAM", dir_ + "/no-opener");
  EXPECT_FALSE(desktop_platform::openDocument("/x"));
}

}  // namespace
