// tools/corepkg/corepkg.py, the publishers' tool: what it builds installs, what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PackageSignature.h"
#include "install_test_support.h"
#include "zip.h"

using install_test::exists;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Runs the packaging tool as a child Python process and judges it by its exit status, its output
// and the files it leaves. The fixture makes a key pair and a minimal core in a temporary
// directory; tests add to that core, call build(), then check the result with package_signature
// and unpack it with zip::unzip. The fixture writes no version.txt, so a test must add one before
// it can expect a build to succeed.
int tool(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{install_test::python(), install_test::corepkgTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return install_test::run(argv, output);
}

class CorepkgToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(0, tool({"keygen", dir_ / "keys"}, &out)) << out;
    ASSERT_EQ(0, install_test::run({"mkdir", "-p", core() + "/Python/bin"}));
    ASSERT_TRUE(writeFile(core() + "/Python/bin/plumocore", "#!/bin/sh\n"));
    ASSERT_EQ(0, ::chmod((core() + "/Python/bin/plumocore").c_str(), 0755));
  }

  std::string core() const { return dir_ / "core"; }
  // Neither the fixture nor the tests create this directory; a successful build does.
  std::string site() const { return dir_ / "site"; }
  std::string package() const { return site() + "/corepkg-osx.zip"; }
  std::string secretKey() const { return dir_ / "keys/corepkg.key"; }
  std::string publicKey() const { return dir_ / "keys/corepkg.pub"; }

  // Returns the tool's exit status: 0 when a package was built, 1 in the refusals tested below.
  // The tool's output lands in out for the failure messages and the checks on wording.
  int build(std::string* out) {
    return tool({"build", core(), site(), "--secret-key", secretKey(), "--public-key", publicKey()},
                out);
  }

  TempDir dir_;
};

TEST_F(CorepkgToolTest, BuiltPackageVerifiesAndUnpacks) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "1.0.177\n"));
  std::string out;
  ASSERT_EQ(0, build(&out)) << out;
  package_signature::PublicKey key;
  std::string error;
  ASSERT_TRUE(package_signature::parsePublicKey(readFile(publicKey()), key, error));
  EXPECT_TRUE(package_signature::verifyFile(package(), package() + ".minisig", key, error))
      << error;
  // The version comes from version.txt without its line end and is carried in the signature file.
  EXPECT_NE(std::string::npos, readFile(package() + ".minisig").find("version:1.0.177"));
  ASSERT_EQ(0, ::mkdir((dir_ / "out").c_str(), 0755));
  ASSERT_EQ(0, zip::unzip(package().c_str(), (dir_ / "out").c_str(), 0700));
  EXPECT_EQ("1.0.177\n", readFile(dir_ / "out/version.txt"));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ / "out/Python/bin/plumocore").c_str(), &st));
  // The file was 0755 in the core and unzip is given 0700, so no group or other bits may remain.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(0, tool({"verify", package(), "--public-key", publicKey()}, &out)) << out;
}

// The plug-in writes links as plain files, so the package must hold what links point to.
TEST_F(CorepkgToolTest, LinksAreFollowedAndTimesBefore1980Accepted) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "1.0.177\n"));
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", core() + "/lib/real/deep"}));
  ASSERT_TRUE(writeFile(core() + "/lib/real/deep/mod.py", "x = 1\n"));
  // Link targets are relative to the directory that holds the link, so "real" means lib/real. One
  // link leads to a directory, the other to a file.
  ASSERT_EQ(0, ::symlink("real", (core() + "/lib/linked").c_str()));
  ASSERT_EQ(0, ::symlink("real/deep/mod.py", (core() + "/lib/alias.py").c_str()));
  struct timeval old[2] = {{86400, 0}, {86400, 0}};  // 1970, before zip's first date
  ASSERT_EQ(0, ::utimes((core() + "/lib/real/deep/mod.py").c_str(), old));
  std::string out;
  ASSERT_EQ(0, build(&out)) << out;
  ASSERT_EQ(0, ::mkdir((dir_ / "out").c_str(), 0755));
  ASSERT_EQ(0, zip::unzip(package().c_str(), (dir_ / "out").c_str(), 0700));
  // One source file must come out under three paths: its own, through the linked directory, and
  // through the linked file.
  for (const char* name : {"lib/real/deep/mod.py", "lib/linked/deep/mod.py", "lib/alias.py"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("x = 1\n", readFile(dir_ / "out/" + name));
  }
}

TEST_F(CorepkgToolTest, UnusableLinksAreRefusedWithoutAPackage) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "1.0.177\n"));
  struct Case {
    const char* link;
    const char* target;
  };
  // From /Python, ".." is the core itself, so following that link would descend into
  // Python/loop/Python/loop without end. The other link has no target to copy.
  const Case cases[] = {{"/Python/loop", ".."}, {"/Python/dangling", "nowhere"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(0, ::symlink(c.target, (core() + c.link).c_str()));
    std::string out;
    EXPECT_EQ(1, build(&out)) << out;
    // Position 0 means the output starts with the tool's name and the full path of the offending
    // link.
    EXPECT_EQ(0u, out.find("corepkg: " + core() + c.link + ": ")) << out;
    EXPECT_FALSE(exists(package()));
    // The refusal must not leave a partly written package behind either.
    EXPECT_FALSE(exists(package() + ".part"));
    // Removed so that the next case meets only its own link.
    ASSERT_EQ(0, ::unlink((core() + c.link).c_str()));
  }
}

TEST_F(CorepkgToolTest, VerifyNoticesATamperedPackage) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "2.1\n"));
  std::string out;
  ASSERT_EQ(0, build(&out)) << out;
  std::string zip = readFile(package());
  // Flipping one bit always changes the byte while the size stays the same, so a check of the
  // length alone would not notice.
  zip[zip.size() / 3] ^= 0x20;
  ASSERT_TRUE(writeFile(package(), zip));
  EXPECT_NE(0, tool({"verify", package(), "--public-key", publicKey()}, &out));
}

TEST_F(CorepkgToolTest, CoreWithoutAUsableVersionIsRefused) {
  struct Case {
    const char* what;
    const char* versionText;  // nullptr: no version.txt
  };
  // A version must be one line of usable text: letters, a blank inside it or a second line are
  // refused just like a missing or empty file.
  const Case cases[] = {
      {"missing", nullptr}, {"empty", ""}, {"blank", " \n"}, {"second line", "1.0.177\nbeta\n"},
      {"letter", "1.0b"},   {"inner blank", "1. 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file; without this the case with nullptr would find an old
    // version.txt if it were moved down the list.
    install_test::removeTree(core() + "/version.txt");
    if (c.versionText != nullptr) {
      ASSERT_TRUE(writeFile(core() + "/version.txt", c.versionText));
    }
    std::string out;
    EXPECT_EQ(1, build(&out)) << out;
    EXPECT_EQ(0u, out.find("corepkg: ")) << out;
    EXPECT_FALSE(exists(package()));
  }
}

}  // namespace

namespace {

// The package carries -OO compiled files beside its modules, and the core's interpreter uses
// them as they are: a module changed after packaging still imports as it was packaged.
TEST_F(CorepkgToolTest, PythonFilesAreCompiledForOptimisationLevelTwo) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "1.0.177\n"));
  ASSERT_EQ(0, install_test::run({"mkdir", "-p", core() + "/Code/pkg"}));
  ASSERT_TRUE(writeFile(core() + "/Code/pkg/__init__.py", ""));
  ASSERT_TRUE(writeFile(core() + "/Code/pkg/mod.py", "VALUE = 'packaged'\n"));
  ASSERT_TRUE(writeFile(core() + "/Code/broken.py", "def (:\n"));  // left uncompiled
  std::string out;
  ASSERT_EQ(0, build(&out)) << out;
  const std::string unpacked = dir_ / "out";
  ASSERT_EQ(0, ::mkdir(unpacked.c_str(), 0755));
  ASSERT_EQ(0, zip::unzip(package().c_str(), unpacked.c_str(), 0700));
  std::string tag;
  // Names of compiled files contain the interpreter's cache tag, so it is asked of the same
  // interpreter that runs the tool.
  ASSERT_EQ(0, install_test::run({install_test::python(), "-c",
                                  "import sys; print(sys.implementation.cache_tag, end='')"},
                                 &tag));
  EXPECT_TRUE(exists(unpacked + "/Code/pkg/__pycache__/mod." + tag + ".opt-2.pyc"));
  EXPECT_TRUE(exists(unpacked + "/Code/pkg/__pycache__/__init__." + tag + ".opt-2.pyc"));
  // A module with a syntax error does not fail the build; it just gets no compiled file.
  EXPECT_FALSE(exists(unpacked + "/Code/__pycache__/broken." + tag + ".opt-2.pyc"));
  // The new text differs in length from the packaged one, so an interpreter that compared source
  // and compiled file would recompile and print 'edited later'.
  ASSERT_TRUE(writeFile(unpacked + "/Code/pkg/mod.py", "VALUE = 'edited later'\n"));
  std::string value;
  // -OO makes the import look for the .opt-2.pyc files, and -B keeps this run from writing
  // compiled files of its own.
  ASSERT_EQ(0, install_test::run({install_test::python(), "-OO", "-B", "-c",
                                  "import sys; sys.path.insert(0, '" + unpacked +
                                      "/Code'); import pkg.mod; print(pkg.mod.VALUE, end='')"},
                                 &value));
  EXPECT_EQ("packaged", value);
}

TEST_F(CorepkgToolTest, NoCompileLeavesOnlyTheSources) {
  ASSERT_TRUE(writeFile(core() + "/version.txt", "1.0.177\n"));
  ASSERT_TRUE(writeFile(core() + "/mod.py", "x = 1\n"));
  std::string out;
  // Called without --public-key, which build() passes: the tool can build from the secret key
  // alone.
  ASSERT_EQ(0, tool({"build", core(), site(), "--secret-key", secretKey(), "--no-compile"}, &out))
      << out;
  const std::string unpacked = dir_ / "out";
  ASSERT_EQ(0, ::mkdir(unpacked.c_str(), 0755));
  ASSERT_EQ(0, zip::unzip(package().c_str(), unpacked.c_str(), 0700));
  // mod.py lies at the top of the core, so its compiled file would have been in this directory.
  EXPECT_FALSE(exists(unpacked + "/__pycache__"));
}

}  // namespace
