// Version texts, the prefix equality, and the checks against the built-in and installed versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_version.h"
#include "temp_data_home.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDataHome;
using testsupport::writeFile;

// Checks how version text becomes a list of numbers, how two such lists compare, and how the
// plug-in judges a required version against itself and an installed core. The table tests run
// plain values through parse, ==, isOlderThan and isIdenticalTo. The fixture tests first lay out a
// temporary data home, whose core.ini may name a core's directory, then call the checks and read
// the captured log to learn which check ran and what it decided. The capture gathers one test's
// whole log, so a text found late in a test may come from an earlier call.
struct ParseCase {
  const char* text;
  bool ok;
  std::vector<uint32_t> components;
  const char* written;
};

// Commas and dots both separate, an empty part beside a separator counts as 0 ("1." gives 1 and
// 0), and whitespace is dropped at the two ends but refused inside. Text of nothing but whitespace
// succeeds with no components.
TEST(VersionParse, Table) {
  const std::string forty(40, '9');
  const std::string fortyLeadingZeros = std::string(39, '0') + "1";
  const std::vector<ParseCase> cases = {
      {"1,0,177", true, {1, 0, 177}, "1.0.177"},
      {"1.0.177", true, {1, 0, 177}, "1.0.177"},
      {"1,0.177", true, {1, 0, 177}, "1.0.177"},
      {" 1.0.177 ", true, {1, 0, 177}, "1.0.177"},
      {"\t1,0,177\r\n", true, {1, 0, 177}, "1.0.177"},
      {"1.0.177\n", true, {1, 0, 177}, "1.0.177"},
      {"", true, {}, ""},
      {"   ", true, {}, ""},
      {"\r\n", true, {}, ""},
      {"1..2", true, {1, 0, 2}, "1.0.2"},
      {"1.", true, {1, 0}, "1.0"},
      {".5", true, {0, 5}, "0.5"},
      {",", true, {0, 0}, "0.0"},
      {"007.1", true, {7, 1}, "7.1"},
      {"4294967295", true, {4294967295u}, "4294967295"},
      {"1.a.2", false, {}, ""},
      {"a", false, {}, ""},
      {"1. 2", false, {}, ""},
      {"1 .2", false, {}, ""},
      {"-1.0", false, {}, ""},
      {"1.-0", false, {}, ""},
      {"+1", false, {}, ""},
      {"1.0.177b", false, {}, ""},
      {"1.0x10", false, {}, ""},
      {"1.\xc3\xa9", false, {}, ""},
      {"1;2", false, {}, ""},
      {"4294967296", false, {}, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    Version v;
    // The earlier value shows whether parse replaces the old components: after "1.a.2" the list
    // has to be empty, with neither 9.9.9 nor the 1 already read left in it.
    ASSERT_TRUE(v.parse("9.9.9"));
    EXPECT_EQ(v.parse(c.text), c.ok);
    EXPECT_EQ(v.components(), c.components);
    EXPECT_EQ(v.toString(), c.written);
  }
}

TEST(VersionParse, OverlongComponents) {
  // Beyond 32 bits the parse fails instead of wrapping into some other number.
  Version v;
  EXPECT_FALSE(v.parse("1." + std::string(40, '9')));
  EXPECT_TRUE(v.components().empty());
  EXPECT_FALSE(v.parse("1234567890123456789012345678901234567890.1"));
  EXPECT_TRUE(v.components().empty());
  // Leading zeros are only zeros: the value decides, not the digit count.
  ASSERT_TRUE(v.parse(std::string(39, '0') + "1.2"));
  EXPECT_EQ(v.toString(), "1.2");
}

TEST(VersionParse, EmbeddedNulFails) {
  Version v;
  // The literal is in two pieces because "\05" would be read as one octal escape. The length 5
  // takes in the NUL and the 5 after it, so a parser that stopped at the NUL would wrongly accept
  // 1.0.
  EXPECT_FALSE(v.parse(std::string("1.0\0" "5", 5)));
  EXPECT_TRUE(v.components().empty());
}

TEST(VersionParse, CopyIsIndependent) {
  Version a;
  ASSERT_TRUE(a.parse("1.2.3"));
  Version b(a);
  // Parsing into the original after the copy would change b too if the two shared their
  // components.
  ASSERT_TRUE(a.parse("4"));
  EXPECT_EQ(b.toString(), "1.2.3");
  b = a;
  EXPECT_EQ(b.toString(), "4");
}

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

// Only the components both sides have are compared, so an empty version equals any other. The
// relation isn't transitive: 1.0.176 and 1.0.177 both equal 1.0 but not each other.
TEST(VersionEquality, PrefixRule) {
  const EqualCase cases[] = {
      {"1.0", "1.0.177", true},    {"1.0.177", "1.0", true},   {"1.1", "1.0.177", false},
      {"1.0.176", "1.0.177", false}, {"", "1.0.177", true},    {"1.0.177", "", true},
      {"", "", true},              {"1", "1.0.177", true},     {"2", "1.0.177", false},
      {"1.0.177", "1.0.177.4", true}, {"0.5", ".5", true},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Version a, b;
    ASSERT_TRUE(a.parse(c.a));
    ASSERT_TRUE(b.parse(c.b));
    EXPECT_EQ(a == b, c.equal);
  }
}

TEST(PluginVersion, BuiltIn) {
  Version v;
  ASSERT_TRUE(getPluginVersion(v));
  EXPECT_EQ(v.toString(), "1.0.177");
  EXPECT_EQ(getPluginVersionString(), "1.0.177");
}

// An installed core named by core.ini, built up file by file.
class CoreVersionTest : public ::testing::Test {
 protected:
  // Names the core's directory without creating it. It comes into being when writeKeyFile or
  // writeVersion writes below it, so each test decides which of the two files exist.
  void SetUp() override {
    coreDir_ = home_.root() + "/installed/Core-1";
    writeFile(home_.pluginDirectory() + "/core.ini", "[install]\nlocation=" + coreDir_ + "\n");
  }
  // getCoreVersion wants this file before it looks at version.txt. Its content plays no part in
  // these tests.
  void writeKeyFile() { writeFile(coreDir_ + "/Python/bin/plumocore", "#!/bin/sh\n"); }
  void writeVersion(const std::string& text) { writeFile(versionPath(), text); }
  std::string keyPath() const { return coreDir_ + "/Python/bin/plumocore"; }
  std::string versionPath() const { return coreDir_ + "/version.txt"; }

  // home_ has to stand before log_, whose file lies below the home's root. Destruction runs the
  // other way, so the log is closed before its directory is removed.
  TempDataHome home_;
  LogCapture log_{home_.root() + "/test.log"};
  std::string coreDir_;
};

TEST_F(CoreVersionTest, FirstLineOfVersionFile) {
  writeKeyFile();
  writeVersion("2.3.4\nsomething else\n5.6\n");
  Version v;
  ASSERT_TRUE(getCoreVersion(v));
  EXPECT_EQ(v.toString(), "2.3.4");
  EXPECT_EQ(getCoreVersionString(), "2.3.4");
}

TEST_F(CoreVersionTest, CrLfVersionLine) {
  writeKeyFile();
  writeVersion("1,0,9\r\n");
  EXPECT_EQ(getCoreVersionString(), "1.0.9");
}

// An empty text parses successfully on its own, as the parse table shows, so getCoreVersion has to
// refuse an empty version file itself.
TEST_F(CoreVersionTest, EmptyVersionFileIsBadFormat) {
  writeKeyFile();
  writeVersion("");
  Version v;
  EXPECT_FALSE(getCoreVersion(v));
  EXPECT_TRUE(log_.contains("Version file has bad format: " + versionPath() + "\n"));
  EXPECT_EQ(getCoreVersionString(), "");
}

TEST_F(CoreVersionTest, LetterInVersionIsBadFormat) {
  writeKeyFile();
  writeVersion("2.3b.4\n");
  Version v;
  // The 7 makes it visible that a failed read clears the caller's version instead of leaving the
  // old one.
  ASSERT_TRUE(v.parse("7"));
  EXPECT_FALSE(getCoreVersion(v));
  EXPECT_TRUE(v.components().empty());
  EXPECT_TRUE(log_.contains("Version file has bad format: " + versionPath() + "\n"));
}

TEST_F(CoreVersionTest, MissingKeyFileEvenWithVersionFile) {
  writeVersion("2.3.4\n");
  Version v;
  // With both conditions open to checking, the log names the key file, which shows that it is
  // tested before version.txt is read.
  EXPECT_FALSE(getCoreVersion(v));
  EXPECT_TRUE(log_.contains("plugin/check_version.cpp, getCoreVersion ("));
  EXPECT_TRUE(log_.contains("Key file does not exist: " + keyPath() + "\n"));
}

TEST_F(CoreVersionTest, MissingVersionFile) {
  writeKeyFile();
  Version v;
  EXPECT_FALSE(getCoreVersion(v));
  EXPECT_TRUE(log_.contains("Version file does not exist: " + versionPath() + "\n"));
}

TEST_F(CoreVersionTest, CoreCheckAgainstInstalledVersion) {
  writeKeyFile();
  writeVersion("1.0.5\n");
  // A default Version has no components and so equals whatever core is installed.
  EXPECT_TRUE(checkCoreVersion(Version()));
  Version required;
  ASSERT_TRUE(required.parse("1.0"));
  EXPECT_TRUE(checkCoreVersion(required));
  EXPECT_TRUE(log_.contains(
      "Checking core version - current version = 1.0.5, required version = 1.0\n"));
  EXPECT_TRUE(log_.contains("Returning true\n"));
  // 1.1 differs from 1.0.5 in the second component. The same Version object serves again because
  // parse replaces its content.
  ASSERT_TRUE(required.parse("1.1"));
  EXPECT_FALSE(checkCoreVersion(required));
  EXPECT_TRUE(log_.contains("Returning false\n"));
}

TEST_F(CoreVersionTest, ComponentMaskWithCore) {
  writeKeyFile();
  writeVersion("1.0.5\n");
  EXPECT_TRUE(checkComponentVersion(3, "1.0"));
  EXPECT_TRUE(checkComponentVersion(7, "1"));
  EXPECT_FALSE(checkComponentVersion(3, "1.0.177"));  // core is 1.0.5
  EXPECT_FALSE(checkComponentVersion(2, "1.0.6"));
}

// Runs the component checks with no core to be found, so a mask that reaches the core check fails
// there whatever version is asked for.
class ComponentCheckTest : public ::testing::Test {
 protected:
  TempDataHome home_;  // no core.ini: no installed core
  LogCapture log_{home_.root() + "/test.log"};
};

TEST_F(ComponentCheckTest, BrowserOnlyIgnoresVersionText) {
  EXPECT_TRUE(checkComponentVersion(4, "not a version"));
  const std::string text = log_.text();
  EXPECT_NE(text.find("checkComponentVersion (")  , std::string::npos);
  EXPECT_NE(text.find("Component(s): 0x4\n"), std::string::npos);
  EXPECT_NE(text.find("checkPluginBrowser ("), std::string::npos);
  EXPECT_NE(text.find("Returning true.\n"), std::string::npos);
  EXPECT_EQ(text.find("Bad version number"), std::string::npos);
}

TEST_F(ComponentCheckTest, BadVersionTextWithPluginBit) {
  EXPECT_FALSE(checkComponentVersion(1, "1.x"));
  EXPECT_TRUE(log_.contains("checkComponentVersion: Bad version number: 1.x\n"));
  EXPECT_FALSE(log_.contains("Checking plugin version"));
}

TEST_F(ComponentCheckTest, PluginPassesCoreMissing) {
  EXPECT_FALSE(checkComponentVersion(3, "1.0"));
  const std::string text = log_.text();
  const size_t plugin = text.find(
      "Checking plugin version - current version = 1.0.177, required version = 1.0\n");
  const size_t pluginVerdict = text.find("checkPluginVersion (", plugin + 1);
  const size_t coreFalse = text.find("checkCoreVersion (");
  ASSERT_NE(plugin, std::string::npos);
  ASSERT_NE(pluginVerdict, std::string::npos);
  ASSERT_NE(coreFalse, std::string::npos);
  EXPECT_NE(text.find("Returning true\n"), std::string::npos);
  EXPECT_NE(text.find("Returning false.\n", coreFalse), std::string::npos);
  EXPECT_LT(plugin, coreFalse);
  EXPECT_EQ(text.find("checkPluginBrowser"), std::string::npos);
}

TEST_F(ComponentCheckTest, PluginFailureStopsBeforeCore) {
  EXPECT_FALSE(checkComponentVersion(7, "1.1"));
  EXPECT_TRUE(log_.contains("Returning false\n"));
  EXPECT_FALSE(log_.contains("checkCoreVersion ("));
  EXPECT_FALSE(log_.contains("checkPluginBrowser ("));
}

TEST_F(ComponentCheckTest, MasksWithoutKnownBits) {
  EXPECT_TRUE(checkComponentVersion(0, "junk"));
  EXPECT_TRUE(checkComponentVersion(8, "junk"));
  EXPECT_TRUE(log_.contains("Component(s): 0x8\n"));
  EXPECT_FALSE(log_.contains("Returning"));
}

TEST_F(ComponentCheckTest, NoCoreGivesEmptyCoreVersion) {
  EXPECT_EQ(getCoreVersionString(), "");
  // An empty requirement would match any installed version, yet the check fails because there is
  // no core to compare with.
  EXPECT_FALSE(checkCoreVersion(Version()));
  EXPECT_TRUE(log_.contains("Returning false.\n"));
}

}  // namespace

namespace {

// Components compare as unsigned numbers from the left: 2 is older than 10, and 0.9.999 is older
// than 1 because 0 against 1 settles it before the 9 is looked at.
TEST(VersionOrder, OlderByComponentMissingCountsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.0.176", "1.0.177", true}, {"1.0.177", "1.0.176", false}, {"1.0.177", "1.0.177", false},
      {"1.0", "1.0.0", false},      {"1.0.0", "1.0", false},       {"1.0", "1.0.1", true},
      {"1.0.1", "1.0", false},      {"0.9.999", "1", true},        {"2", "10", true},
      {"", "0.1", true},            {"", "0.0", false},            {"4294967295", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Version a, b;
    ASSERT_TRUE(a.parse(c.a));
    ASSERT_TRUE(b.parse(c.b));
    EXPECT_EQ(a.isOlderThan(b), c.older);
  }
  // The three comparisons differ on this pair: 1.0 and 1.0.0 have different lengths and so aren't
  // identical, but they are equal under the prefix rule, and neither is older.
  Version x, y;
  ASSERT_TRUE(x.parse("1.0"));
  ASSERT_TRUE(y.parse("1.0.0"));
  EXPECT_FALSE(x.isIdenticalTo(y));
  EXPECT_TRUE(x == y);
}

}  // namespace
