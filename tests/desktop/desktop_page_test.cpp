// The Desktop object as the page sees it, through the built plug-in in the test browser, with the
// stand-in dialog program in place of zenity and of xdg-open.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestBrowser.h"
#include "fake_dialog_support.h"
#include "process_data_home.h"

namespace {

using desktoptest::Args;
using desktoptest::FakeDialog;
using testbrowser::CallResult;
using testbrowser::ObjectRef;
using testbrowser::Value;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;

using DataHome = testsupport::ProcessDataHome;
// The initializer exists to register the environment before the tests start, as GoogleTest sets up
// global environments ahead of the first test. GoogleTest owns the object and deletes it, so
// nothing here may delete it. The data home lasts for the whole process, so files one test writes
// are still there for the next.
const auto* const dataHome =
    ::testing::AddGlobalTestEnvironment(new DataHome(DataHome::kWithPluginDirectory));

// Compared as the whole text, both when the refusal is thrown and when it goes to the callback as
// the second argument.
const char* const kNotUnder = "File path given to Desktop.open is not under the plugin directory.";

class DesktopPageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests may take desktop to be
  // a real object. TearDown still runs then, with whatever references were set so far.
  void SetUp() override {
    testbrowser::Instance& instance = browser.createInstance();
    plugin = instance.scriptableObject();
    ASSERT_TRUE(plugin);
    CallResult made = browser.invoke(plugin, "createModule", {"Desktop"});
    ASSERT_FALSE(made.threw()) << made;
    ASSERT_TRUE(made.value.isObject()) << made;
    desktop = made.value.asObject();
  }
  // Lets go of the Desktop object before the plug-in object it came from, and of both while the
  // browser is still there. Assigning an empty reference is fine when a test has dropped desktop
  // itself.
  void TearDown() override {
    desktop = {};
    plugin = {};
  }

  // Goes through the browser as a page's call would, so a refusal comes back as an exception in
  // the result and not as a C++ exception.
  CallResult call(const std::string& method, const std::vector<Value>& args = {}) {
    return browser.invoke(desktop, method, args);
  }
  // Keeps the element order, so comparing the result with a vector checks the order of the paths
  // as well as their text.
  std::vector<std::string> strings(const Value& array) {
    std::vector<std::string> out;
    for (const Value& v : browser.arrayElements(array.asObject())) out.push_back(v.asString());
    return out;
  }
  static std::string pluginDir() { return DataHome::pluginDirectory(); }

  FakeDialog fake;
  ScopedEnv dialog{"TARSEL_DIALOG_PROGRAM", FAKE_DIALOG_PATH};
  ScopedEnv opener{"TARSEL_OPEN_PROGRAM", FAKE_DIALOG_PATH};
  testbrowser::Browser browser;  // before the references it must outlive
  ObjectRef plugin;
  ObjectRef desktop;
};

// Each case breaks one or more parameter rules and expects the text of the rule that is checked
// first.
TEST_F(DesktopPageTest, ParameterRulesAndTexts) {
  ObjectRef object = browser.newObject();
  struct Case {
    const char* method;
    std::vector<Value> args;
    const char* text;
  };
  // The order of the checks shows where a case breaks two rules. The count comes before the types,
  // so three parameters to openDialogAsync give the count text; with {object, 1} open complains of
  // the first parameter and not the second. A null or undefined second parameter counts as given,
  // not as left out. The unsupported methods give the same text whatever the count.
  const Case cases[] = {
      {"open", {}, "Wrong number of parameters in Desktop.open."},
      {"open", {"a", "b", "c"}, "Wrong number of parameters in Desktop.open."},
      {"open", {object}, "Parameter to Desktop.open is not a string."},
      {"open", {object, 1}, "Parameter to Desktop.open is not a string."},
      {"open", {"a", object}, "Second parameter to Desktop.open is not a function."},
      {"open", {"a", 1}, "Second parameter to Desktop.open is not a function."},
      {"open", {"a", "f"}, "Second parameter to Desktop.open is not a function."},
      {"open", {"a", Value::null()}, "Second parameter to Desktop.open is not a function."},
      {"open", {"a", Value::undefined()}, "Second parameter to Desktop.open is not a function."},
      {"openDialog", {"a", "b"},
       "Wrong number of parameters to Desktop.openDialog (takes zero to one parameters)."},
      {"openDialog", {object}, "First parameter to Desktop.openDialog is not a string."},
      {"saveDialog", {false, "t", "f", "x"},
       "Wrong number of parameters to Desktop.saveDialog (takes zero to three parameters)."},
      {"saveDialog", {Value::undefined()}, "First parameter to Desktop.saveDialog is not a boolean."},
      {"saveDialog", {false, object}, "Second parameter to Desktop.saveDialog is not a string."},
      {"saveDialog", {true, "t", object}, "Third parameter to Desktop.saveDialog is not a string."},
      {"getDragDropData", {}, "Desktop.getDragDropData is unsupported on this platform."},
      {"getDragDropData", {1, 2, 3}, "Desktop.getDragDropData is unsupported on this platform."},
      {"doDragAndDrop", {"x"}, "Desktop.doDragAndDrop is unsupported on this platform."},
      {"openDialogAsync", {},
       "Wrong number of parameters to Desktop.openDialogAsync (takes one to two parameters)."},
      {"openDialogAsync", {object, "a", "b"},
       "Wrong number of parameters to Desktop.openDialogAsync (takes one to two parameters)."},
      {"openDialogAsync", {object, object},
       "Second parameter to Desktop.openDialogAsync is not a string."},
      {"saveDialogAsync", {},
       "Wrong number of parameters to Desktop.saveDialogAsync (takes one to four parameters)."},
      {"saveDialogAsync", {object, false, "t", "f", "x"},
       "Wrong number of parameters to Desktop.saveDialogAsync (takes one to four parameters)."},
      {"saveDialogAsync", {object, Value::undefined()},
       "Second parameter to Desktop.saveDialogAsync is not a boolean."},
      {"saveDialogAsync", {object, false, object},
       "Third parameter to Desktop.saveDialogAsync is not a string."},
      {"saveDialogAsync", {object, true, "t", object},
       "Fourth parameter to Desktop.saveDialogAsync is not a string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    SCOPED_TRACE(c.text);
    CallResult r = call(c.method, c.args);
    // ok stays true for a refused call: the refusal is seen in the exception text and the
    // undefined value.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exception(), c.text);
    EXPECT_TRUE(r.value.isUndefined()) << r;
  }
  object = {};
  EXPECT_EQ(fake.calls(), 0) << "a refused call must not show a panel or open anything";
}

// Both module names lead to one class but to separate objects, so the exception texts say
// "Desktop." for Integration too.
TEST_F(DesktopPageTest, IntegrationIsTheSameKindOfObject) {
  CallResult made = browser.invoke(plugin, "createModule", {"Integration"});
  ASSERT_TRUE(made.value.isObject()) << made;
  ObjectRef integration = made.value.asObject();
  EXPECT_NE(integration, desktop);
  // The same class pointer means the same table of functions behind both objects.
  EXPECT_EQ(integration.get()->_class, desktop.get()->_class);
  EXPECT_EQ(browser.invoke(integration, "doDragAndDrop").exception(),
            "Desktop.doDragAndDrop is unsupported on this platform.");
}

TEST_F(DesktopPageTest, OpenInsideThePluginDirectoryHandsTheAbsoluteNormalPath) {
  fs::create_directories(pluginDir() + "/sub");
  testsupport::writeFile(pluginDir() + "/sub/doc.txt", "x");
  testsupport::writeFile(pluginDir() + "/with space 'q'.txt", "x");
  struct Case {
    std::string given;
    std::string handed;
  };
  // The path is normalized before it is handed over: doubled slashes, "." and ".." steps and a
  // trailing slash go away. The plug-in directory itself counts as inside. The name with a space
  // and quotes must arrive as one unchanged argument.
  const Case cases[] = {
      {pluginDir() + "/sub/doc.txt", pluginDir() + "/sub/doc.txt"},
      {pluginDir() + "//sub/./doc.txt", pluginDir() + "/sub/doc.txt"},
      {pluginDir() + "/sub/../sub/doc.txt/", pluginDir() + "/sub/doc.txt"},
      // The page's path names the file from the root even without the leading '/'.
      {pluginDir().substr(1) + "/sub/doc.txt", pluginDir() + "/sub/doc.txt"},
      {pluginDir() + "/with space 'q'.txt", pluginDir() + "/with space 'q'.txt"},
      {pluginDir(), pluginDir()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    fake.answer(0, "");
    CallResult r = call("open", {c.given});
    EXPECT_FALSE(r.threw()) << r;
    EXPECT_EQ(r.value, Value(true));
    // n advances once per case, so an extra launch in one case would shift the numbering and show
    // up in the next one.
    EXPECT_EQ(fake.call(++n), (Args{FAKE_DIALOG_PATH, c.handed}));
  }
}

// The outside file and the link targets really exist, so these refusals are about where a path
// leads and not about a missing file.
TEST_F(DesktopPageTest, OpenOutsideThePluginDirectoryIsRefused) {
  fs::create_directories(pluginDir() + "/links");
  fs::create_directories(DataHome::root() + "/outside");
  testsupport::writeFile(DataHome::root() + "/outside/secret.txt", "x");
  testsupport::writeFile(pluginDir() + "/inside.txt", "x");
  fs::create_symlink(DataHome::root() + "/outside/secret.txt", pluginDir() + "/links/file-out");
  fs::create_symlink(DataHome::root() + "/outside", pluginDir() + "/links/dir-out");
  // A relative target is resolved from the directory holding the link: the three ".." steps lead
  // from links to the plug-in directory, then to its parent, then to the data home's root, where
  // outside lies.
  fs::create_symlink("../../../outside", pluginDir() + "/links/rel-out");
  // The first cases leave the directory by their text alone, with or without ".."; the links cases
  // look inside as text and leave it only once the link is followed, whether the link is the last
  // part or a directory on the way.
  const std::string cases[] = {
      "/etc/passwd",
      DataHome::root() + "/outside/secret.txt",
      pluginDir() + "/../../outside/secret.txt",
      pluginDir() + "/links/../../../outside/secret.txt",
      pluginDir() + "Sibling/x",  // a prefix of the name is not the directory
      "inside.txt",              // relative: names /inside.txt, not the plug-in's file
      pluginDir() + "/links/file-out",
      pluginDir() + "/links/dir-out/secret.txt",
      pluginDir() + "/links/rel-out/secret.txt",
      "/",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    CallResult r = call("open", {path});
    EXPECT_EQ(r.exception(), kNotUnder);
    EXPECT_TRUE(r.value.isUndefined()) << r;
  }
  EXPECT_EQ(fake.calls(), 0);
}

// Links are followed for the check but not for the launch: the program gets alias.txt, the name
// the page gave, and not target.txt.
TEST_F(DesktopPageTest, LinkInsideThePluginDirectoryToAnotherFileInsideOpens) {
  testsupport::writeFile(pluginDir() + "/target.txt", "x");
  fs::create_symlink("target.txt", pluginDir() + "/alias.txt");
  fake.answer(0, "");
  CallResult r = call("open", {pluginDir() + "/alias.txt"});
  EXPECT_EQ(r.value, Value(true)) << r;
  EXPECT_EQ(fake.call(1), (Args{FAKE_DIALOG_PATH, pluginDir() + "/alias.txt"}));
}

TEST_F(DesktopPageTest, OpenFailuresNameThePathHandedToTheSystem) {
  testsupport::writeFile(pluginDir() + "/no-app.xyz", "x");
  fake.answer(3, "");  // xdg-open's answer when no application is associated
  // The doubled slash in the request shows that the message carries the normalized path and not
  // the page's spelling.
  CallResult r = call("open", {pluginDir() + "//no-app.xyz"});
  EXPECT_EQ(r.exception(), "Failed to launch document: " + pluginDir() + "/no-app.xyz");
  EXPECT_EQ(fake.calls(), 1);
  r = call("open", {pluginDir() + "/missing.txt"});
  EXPECT_EQ(r.exception(), "Failed to launch document: " + pluginDir() + "/missing.txt");
  // Still 1 from the call before: a missing file fails without the program being started.
  EXPECT_EQ(fake.calls(), 1);
}

// The path lies inside the plug-in directory by its text, so the expected failure is the launch
// text and not the refusal for outside paths.
TEST_F(DesktopPageTest, OpenWhenThePluginDirectoryCannotBeMadeFailsToLaunch) {
  const std::string tarsel = DataHome::root() + "/Tarsel";
  // Moving the parent away and putting a plain file in its place keeps the directory from being
  // created again, which simply removing it would not.
  fs::rename(tarsel, tarsel + ".away");
  testsupport::writeFile(tarsel, "a file where the directory should be");
  CallResult r = call("open", {pluginDir() + "/doc.txt"});
  // The file has to go first, since a directory cannot be renamed onto a plain file. The directory
  // is put back before the checks because later tests in this process use it.
  fs::remove(tarsel);
  fs::rename(tarsel + ".away", tarsel);
  EXPECT_EQ(r.exception(), "Failed to launch document: " + pluginDir() + "/doc.txt");
  EXPECT_EQ(fake.calls(), 0);
}

TEST_F(DesktopPageTest, OpenDialogGivesThePathsInOrderOrNullOnCancel) {
  // zenity joins the paths with the separator: "/a" "//" "/b" gives "/a///b".
  fake.answer(0, "/a/one.txt///b/two words.txt///c/three\n");
  CallResult r = call("openDialog", {"Pick files"});
  ASSERT_TRUE(r.value.isObject()) << r;
  // The output is split so that each path keeps its own leading slash, and the newline at the end
  // is not part of the last path.
  EXPECT_EQ(strings(r.value), (std::vector<std::string>{"/a/one.txt", "/b/two words.txt", "/c/three"}));
  EXPECT_EQ(fake.call(1), (Args{FAKE_DIALOG_PATH, "--file-selection", "--multiple",
                                "--separator=//", "--title=Pick files"}));
  // Exit code 1 stands for a cancelled panel, which the page sees as null and not as an empty
  // array or an exception.
  fake.answer(1, "");
  r = call("openDialog");
  EXPECT_FALSE(r.threw()) << r;
  EXPECT_TRUE(r.value.isNull()) << r;
  EXPECT_EQ(fake.call(2), (Args{FAKE_DIALOG_PATH, "--file-selection", "--multiple",
                                "--separator=//"}));
  // An empty title leaves the panel's own.
  fake.answer(1, "");
  EXPECT_TRUE(call("openDialog", {""}).value.isNull());
  // The four are the program path and the three fixed options, so no title option was passed.
  EXPECT_EQ(fake.call(3).size(), 4u);
}

TEST_F(DesktopPageTest, ArrayThatCannotBeMadeOrFilledIsAnInternalError) {
  fake.answer(0, "/a///b\n");
  // No window: no Array(). (The first window is the call gate's, which reads the address.)
  browser.failCalls(testbrowser::Api::GetValue, 1, 1);
  CallResult r = call("openDialog");
  EXPECT_EQ(r.exception().rfind("Internal error in ", 0), 0u) << r;
  // The line number is left out of the comparison, so edits to that source file do not break the
  // test.
  EXPECT_NE(r.exception().find("plugin/Desktop.cpp, line "), std::string::npos) << r;
  EXPECT_TRUE(r.value.isUndefined()) << r;
  // Ends the first injected failure, so that the second part meets just the Invoke failure.
  browser.clearFailures();
  fake.answer(0, "/a///b\n");
  browser.failCalls(testbrowser::Api::Invoke, 1, 1);  // Array() works, the first push fails
  r = call("openDialog");
  EXPECT_TRUE(r.threw()) << r;
  // A half-filled array must not reach the page: when a push fails, the result is undefined along
  // with the exception.
  EXPECT_TRUE(r.value.isUndefined()) << r;
  browser.clearFailures();
}

TEST_F(DesktopPageTest, PathsWithSpacesQuotesAndNewlinesComeBackWhole) {
  // The newline sits inside the name, so just the one ending the output may be cut off; cutting at
  // the first newline would lose the rest of the path.
  const std::string odd = "/tmp/dir with space/it's \"quoted\"\nand a newline.txt";
  fake.answer(0, odd + "//" + odd + "2\n");
  CallResult r = call("openDialog");
  ASSERT_TRUE(r.value.isObject()) << r;
  EXPECT_EQ(strings(r.value), (std::vector<std::string>{odd, odd + "2"}));
  fake.answer(0, odd + "\n");
  // The name starts with "-n" to show that it stays inside the --filename= argument and does not
  // become an option of its own. The title's own trailing newline is kept.
  r = call("saveDialog", {false, "it's \"t\"\n", "-n 'a' \"b\".txt"});
  EXPECT_EQ(r.value, Value(odd)) << r;
  EXPECT_EQ(fake.call(2), (Args{FAKE_DIALOG_PATH, "--file-selection", "--save",
                                "--confirm-overwrite", "--title=it's \"t\"\n",
                                "--filename=-n 'a' \"b\".txt"}));
}

TEST_F(DesktopPageTest, SaveDialogShowsTheSavePanelOrTheSaveAllChooser) {
  const Args savePanel = {FAKE_DIALOG_PATH, "--file-selection", "--save", "--confirm-overwrite"};
  const Args chooser = {FAKE_DIALOG_PATH, "--file-selection", "--directory", "--title=Save All"};
  struct Case {
    const char* what;
    std::vector<Value> args;
    Args want;
  };
  // The first parameter may be a number: 0 and 0.0 choose the save panel, 1 and 1.0 the chooser. A
  // chooser with a missing or empty title falls back to "Save All", while the save panel then gets
  // no title option at all.
  const Case cases[] = {
      {"no parameters", {}, savePanel},
      {"false", {false}, savePanel},
      {"0", {0}, savePanel},
      {"0.0 (WebKit numbers)", {0.0}, savePanel},
      {"true", {true}, chooser},
      {"1", {1}, chooser},
      {"1.0", {1.0}, chooser},
      {"title and name",
       {false, "Save mail", "mail.eml"},
       {FAKE_DIALOG_PATH, "--file-selection", "--save", "--confirm-overwrite", "--title=Save mail",
        "--filename=mail.eml"}},
      {"chooser ignores the name",
       {true, "Export all", "ignored.eml"},
       {FAKE_DIALOG_PATH, "--file-selection", "--directory", "--title=Export all"}},
      {"chooser with empty title", {true, ""}, chooser},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.answer(0, "/chosen/path\n");
    CallResult r = call("saveDialog", c.args);
    EXPECT_EQ(r.value, Value("/chosen/path")) << r;
    EXPECT_EQ(fake.call(++n), c.want);
  }
}

TEST_F(DesktopPageTest, CancelledSaveDialogsGiveNull) {
  // The two values take different panels, and cancelling either must look the same to the page.
  for (bool saveAll : {false, true}) {
    SCOPED_TRACE(saveAll);
    fake.answer(1, "");
    CallResult r = call("saveDialog", {saveAll});
    EXPECT_FALSE(r.threw()) << r;
    EXPECT_TRUE(r.value.isNull()) << r;
  }
}

TEST_F(DesktopPageTest, NoDialogProgramMeansNoChoice) {
  // Overrides the fixture's value for this test alone. It is set after SetUp has made the Desktop
  // object, so the test relies on the variable being read when a panel is asked for.
  ScopedEnv missing("TARSEL_DIALOG_PROGRAM", fake.dir() + "/no-such-dialog");
  EXPECT_TRUE(call("openDialog").value.isNull());
  EXPECT_TRUE(call("saveDialog").value.isNull());
  EXPECT_TRUE(call("saveDialog", {true}).value.isNull());
}

}  // namespace

// The asynchronous forms: the same panels, the answer posted to the callback after the call.
TEST_F(DesktopPageTest, AsyncFormsPostWhatTheSynchronousFormsReturn) {
  ObjectRef opened = browser.newFunction();
  fake.answer(0, "/a/one.txt///b/two.txt\n");
  CallResult r = call("openDialogAsync", {opened, "Pick files"});
  EXPECT_EQ(r.value, Value(true)) << r;
  // Nothing has been pumped yet, so a callback recorded here would have run inside the call
  // itself.
  EXPECT_TRUE(browser.callsOf(opened).empty()) << "the callback runs after the call returned";
  // The ASSERT guards the indexing that follows, which would read past the end of the list if no
  // call had come.
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(opened).size() == 1; }));
  ASSERT_EQ(browser.callsOf(opened)[0].size(), 1u);
  EXPECT_EQ(strings(browser.callsOf(opened)[0][0]),
            (std::vector<std::string>{"/a/one.txt", "/b/two.txt"}));
  EXPECT_EQ(fake.call(1), (Args{FAKE_DIALOG_PATH, "--file-selection", "--multiple",
                                "--separator=//", "--title=Pick files"}));

  ObjectRef saved = browser.newFunction();
  fake.answer(0, "/chosen/dir\n");
  EXPECT_FALSE(call("saveDialogAsync", {saved, true, "Export all", "ignored"}).threw());
  fake.answer(1, "");
  EXPECT_FALSE(call("saveDialogAsync", {saved}).threw());
  // Two answers are outstanding before the browser is pumped; they must arrive in the order of the
  // calls, the chosen directory first and the null of the cancelled panel second.
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(saved).size() == 2; }));
  EXPECT_EQ(browser.callsOf(saved)[0][0], Value("/chosen/dir"));
  EXPECT_TRUE(browser.callsOf(saved)[1][0].isNull());
  EXPECT_EQ(fake.call(2), (Args{FAKE_DIALOG_PATH, "--file-selection", "--directory",
                                "--title=Export all"}));

  ObjectRef cancelled = browser.newFunction();
  fake.answer(1, "");
  EXPECT_FALSE(call("openDialogAsync", {cancelled}).threw());
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(cancelled).size() == 1; }));
  // Cancelling still calls the callback, with null, so the page learns that the panel is gone.
  EXPECT_TRUE(browser.callsOf(cancelled)[0][0].isNull());
}

// With a callback, open reports two arguments: true and null on success, false and the text on
// failure. The three calls cover a launch, a program that exits with 3 and a refused path.
TEST_F(DesktopPageTest, OpenWithACallbackReportsTheFailureThereInsteadOfThrowing) {
  testsupport::writeFile(pluginDir() + "/doc.txt", "x");
  ObjectRef done = browser.newFunction();
  fake.answer(0, "");
  EXPECT_EQ(call("open", {pluginDir() + "/doc.txt", done}).value, Value(true));
  fake.answer(3, "");
  CallResult r = call("open", {pluginDir() + "/doc.txt", done});
  EXPECT_FALSE(r.threw()) << r;
  EXPECT_FALSE(call("open", {"/etc/passwd", done}).threw());
  ASSERT_TRUE(browser.pumpUntil([&] { return browser.callsOf(done).size() == 3; }));
  const auto& calls = browser.callsOf(done);
  EXPECT_EQ(calls[0][0], Value(true));
  EXPECT_TRUE(calls[0][1].isNull());
  EXPECT_EQ(calls[1][0], Value(false));
  EXPECT_EQ(calls[1][1], Value("Failed to launch document: " + pluginDir() + "/doc.txt"));
  EXPECT_EQ(calls[2][1], Value(kNotUnder));
  // Three calls but two launches, since the path check comes before the program is started.
  EXPECT_EQ(fake.calls(), 2) << "a refused path opens nothing";
}

// A second parameter that is not a function is refused before anything is opened (it used to
// open the file and report to nobody).
TEST_F(DesktopPageTest, OpenWithASecondParameterThatIsNotAFunctionOpensNothing) {
  testsupport::writeFile(pluginDir() + "/doc.txt", "x");
  fake.answer(0, "");
  // Objects that cannot be called and plain values are both refused; the last one is a string that
  // merely reads "function".
  for (const Value& notFunction : {Value(browser.newObject()), Value(browser.newArray()),
                                   Value(true), Value("function")}) {
    SCOPED_TRACE(notFunction.describe());
    const CallResult r = call("open", {pluginDir() + "/doc.txt", notFunction});
    EXPECT_EQ(r.exception(), "Second parameter to Desktop.open is not a function.");
  }
  EXPECT_EQ(fake.calls(), 0);
  // Lets anything that was posted run while the browser is still there, before the references are
  // dropped.
  browser.pump();
}

// Dropping the last reference between the call and the pump leaves an answer with no object to
// deliver it, and the callback must then stay uncalled.
TEST_F(DesktopPageTest, AsyncAnswerForAGoneObjectIsNotDelivered) {
  ObjectRef opened = browser.newFunction();
  fake.answer(1, "");
  EXPECT_FALSE(call("openDialogAsync", {opened}).threw());
  desktop = {};  // the page drops the object before the answer runs
  // A plain pump is used because no call is expected: pumpUntil would be waiting for something
  // that must not happen.
  browser.pump();
  EXPECT_TRUE(browser.callsOf(opened).empty());
}
