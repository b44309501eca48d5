/*
 * Tests of package signature checking against minisign key pairs, signatures and packages made in
 * a temporary directory. The fixture writes a package and parses the first key; a test then signs
 * the package, often alters one input, and checks the verdict and usually the error text. Signing
 * comes before any tampering, because the signature has to belong to the original bytes. Further
 * tests cover public key parsing and the key built into the plug-in.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PackageSignature.h"
#include "ScopedFd.h"
#include "install_test_support.h"

using install_test::KeyPair;
using package_signature::PublicKey;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Two key pairs made by minisign itself, and a package signed with the first.
class SignatureTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can rely on both key pairs,
  // the package and goodKey_ being ready. No signature exists yet: each test signs for itself, or
  // leaves the file missing on purpose.
  void SetUp() override {
    ASSERT_TRUE(install_test::makeKeyPair(dir_.path(), "good", good_));
    ASSERT_TRUE(install_test::makeKeyPair(dir_.path(), "other", other_));
    std::string payload;
    // The bytes start 7, 20, 33 and run through all 256 values before repeating, so the package
    // holds zeros, newlines and bytes above 127.
    for (unsigned i = 0; i < 200000; ++i) payload += static_cast<char>((i * 13u + 7) & 0xff);
    ASSERT_TRUE(writeFile(package(), payload));
    std::string error;
    ASSERT_TRUE(package_signature::parsePublicKey(readFile(good_.publicKeyFile),
                                                  goodKey_, error))
        << error;
  }

  std::string package() const { return dir_ / "corepkg-osx.zip"; }
  // signFile leaves its result at this path, so signing the package again replaces the earlier
  // signature.
  std::string signature() const { return package() + ".minisig"; }

  bool verify(const PublicKey& key, std::string& error) {
    return package_signature::verifyFile(package(), signature(), key, error);
  }

  // The base64 text of the algorithm's first bytes.
  std::string signatureLinePrefix() const {
    std::string text = readFile(signature());
    return text.substr(text.find('\n') + 1, 2);
  }

  // Replaces line `index` (0-based) of the signature file.
  void replaceSignatureLine(size_t index, const std::string& line) {
    // The loop ends when start reaches text.size(), one past the last newline, so the signature
    // file must end with a newline. A failed assertion in this helper returns to the test, which
    // carries on.
    std::string text = readFile(signature());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_LT(index, lines.size());
    lines[index] = line;
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    ASSERT_TRUE(writeFile(signature(), out));
  }

  TempDir dir_;
  KeyPair good_, other_;
  PublicKey goodKey_;
};

TEST_F(SignatureTest, PrehashedSignatureVerifies) {
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  // Pins the format signFile produced; without this the test could pass on a legacy signature and
  // leave the prehashed path untried.
  ASSERT_EQ("RU", signatureLinePrefix());  // "ED"
  std::string error;
  EXPECT_TRUE(verify(goodKey_, error)) << error;
}

TEST_F(SignatureTest, LegacySignatureVerifies) {
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile, /*legacy=*/true));
  ASSERT_EQ("RW", signatureLinePrefix());  // "Ed"
  std::string error;
  EXPECT_TRUE(verify(goodKey_, error)) << error;
}

// The hash taken while the package was written stands for the file: the same verdict as
// reading it, and a hash of other bytes is refused even though the file on disk is the signed
// one. A legacy signature covers the whole file, which is then read.
TEST_F(SignatureTest, HashTakenWhileWritingStandsForTheFile) {
  const std::string payload = readFile(package());
  package_signature::FileHasher hasher;
  // 1000 bytes, then the other 199000. The result has to equal a hash of the whole package, or the
  // signature made from the file would not match it.
  hasher.update(payload.data(), 1000);  // in pieces, as a download hands them over
  hasher.update(payload.data() + 1000, payload.size() - 1000);
  const package_signature::FileHash hash = hasher.finish();
  package_signature::FileHasher other;
  // Leaves out the last byte, so this is a valid hash of 199999 bytes that are not the package.
  other.update(payload.data(), payload.size() - 1);
  const package_signature::FileHash wrong = other.finish();
  std::string error, comment;
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  EXPECT_TRUE(package_signature::verifyFileWithHash(package(), hash, signature(), goodKey_, error,
                                                    comment))
      << error;
  // The trusted comment comes back without its "trusted comment: " prefix.
  EXPECT_EQ(comment, "file:test");
  EXPECT_FALSE(package_signature::verifyFileWithHash(package(), wrong, signature(), goodKey_,
                                                     error, comment));
  EXPECT_EQ(error, "the signature does not match the file");

  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile, /*legacy=*/true));
  // The wrong hash is passed on purpose: success shows that a legacy signature is judged by the
  // file's bytes and not by the hash handed in.
  EXPECT_TRUE(package_signature::verifyFileWithHash(package(), wrong, signature(), goodKey_, error,
                                                    comment))
      << error;
}

// Checked through a descriptor, a legacy signature reads the file that was opened: another
// file renamed onto its path afterwards is not what is checked, either way round.
TEST_F(SignatureTest, DescriptorIsReadNotThePath) {
  const std::string payload = readFile(package());
  package_signature::FileHasher hasher;
  hasher.update(payload.data(), payload.size());
  const package_signature::FileHash hash = hasher.finish();
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile, /*legacy=*/true));
  const std::string planted = dir_ / "planted";
  struct Case {
    bool openSigned;  // the descriptor is of the signed file, the planted one goes to its path
    bool verifies;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.openSigned);
    // The first case renames the planted file over the package, so both files are written afresh
    // for each case. The signature stays good because the payload is the same.
    ASSERT_TRUE(writeFile(package(), payload));
    // Dropping the first byte and adding one at the end keeps the length at 200000, so size alone
    // cannot tell the two files apart.
    ASSERT_TRUE(writeFile(planted, payload.substr(1) + "x"));
    // Must be opened before the rename or unlink below: a descriptor stays with the file it
    // opened, whatever later happens to the path.
    ScopedFd fd(::open((c.openSigned ? package() : planted).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (c.openSigned) {
      ASSERT_EQ(0, ::rename(planted.c_str(), package().c_str()));
    } else {
      // The package path still holds the signed file and the hash is the right one, so a refusal
      // can come only from reading the descriptor.
      ASSERT_EQ(0, ::unlink(planted.c_str()));
    }
    std::string error, comment;
    EXPECT_EQ(c.verifies, package_signature::verifyDescriptorWithHash(
                              fd.get(), package(), hash, signature(), goodKey_, error, comment))
        << error;
  }
}

TEST_F(SignatureTest, SignatureOfAnotherKeyIsRefusedByKeyId) {
  ASSERT_TRUE(install_test::signFile(package(), other_.secretKeyFile));
  PublicKey otherKey;
  std::string error;
  ASSERT_TRUE(package_signature::parsePublicKey(readFile(other_.publicKeyFile), otherKey,
                                                error));
  EXPECT_FALSE(verify(goodKey_, error));
  // The message has to name both ids, the signer's and the expected one, so that a user can see
  // which key was used.
  EXPECT_NE(std::string::npos, error.find(package_signature::keyIdText(otherKey.keyId))) << error;
  EXPECT_NE(std::string::npos, error.find(package_signature::keyIdText(goodKey_.keyId))) << error;
}

TEST_F(SignatureTest, MatchingKeyIdIsNotEnough) {
  ASSERT_TRUE(install_test::signFile(package(), other_.secretKeyFile));
  PublicKey otherKey;
  std::string error;
  ASSERT_TRUE(package_signature::parsePublicKey(readFile(other_.publicKeyFile), otherKey,
                                                error));
  // With the ids equal, the key id check passes and the refusal has to come from the signature
  // calculation itself.
  otherKey.key = goodKey_.key;  // the signer's id, but not the signer's key
  EXPECT_FALSE(verify(otherKey, error));
  EXPECT_EQ("the signature does not match the file", error);
}

TEST_F(SignatureTest, TamperedPackageIsRefused) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    ASSERT_TRUE(writeFile(package(), "original"));
    ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile, legacy));
    // Same length, with only the last letter's case changed, so the content has to be what gives
    // it away.
    ASSERT_TRUE(writeFile(package(), "originaL"));
    std::string error;
    EXPECT_FALSE(verify(goodKey_, error));
    EXPECT_EQ("the signature does not match the file", error);
  }
}

TEST_F(SignatureTest, TamperedTrustedCommentIsRefused) {
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  // Index 2 is the trusted comment. The package and its own signature on index 1 are untouched, so
  // only the last line's signature, which covers the comment, can fail.
  replaceSignatureLine(2, "trusted comment: file:something-else");
  std::string error;
  EXPECT_FALSE(verify(goodKey_, error));
  EXPECT_EQ("the trusted comment's signature is not valid", error);
}

TEST_F(SignatureTest, MissingSignatureFileIsRefused) {
  std::string error;
  EXPECT_FALSE(verify(goodKey_, error));
  EXPECT_NE(std::string::npos, error.find("cannot open signature file")) << error;
}

TEST_F(SignatureTest, MissingPackageIsRefused) {
  // The signature is made first so that the package is the one file that cannot be opened.
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  std::string error;
  EXPECT_FALSE(package_signature::verifyFile(dir_ / "absent.zip", signature(), goodKey_, error));
  EXPECT_NE(std::string::npos, error.find("cannot open")) << error;
}

TEST_F(SignatureTest, MalformedSignatureFilesAreRefused) {
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  const std::string valid = readFile(signature());
  std::vector<std::string> lines;
  for (size_t start = 0; start < valid.size();) {
    size_t end = valid.find('\n', start);
    lines.push_back(valid.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(4u, lines.size());
  std::string otherAlgorithm = lines[1];
  // The third character holds the low four bits of the second algorithm byte and the top two bits
  // of the key id after it. 'U' is 010100, so those four bits become 0101 and the byte 0x45, "E".
  otherAlgorithm[2] = 'U';  // "RUQ" ("ED") becomes "RUU" ("EE")
  struct Case {
    const char* what;
    std::string text;
  };
  // Each case aims at one rule. The asterisks keep the signature line's length, so the alphabet is
  // what is wrong; 40 characters are valid base64 but decode to just 30 bytes. The binary case
  // gives its length of 8 because the text starts with a null byte, and its four newlines make the
  // line count right.
  const Case cases[] = {
      {"empty", ""},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"},
      {"five lines", valid + "extra\n"},
      {"no untrusted comment", "comment: x\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]},
      {"no trusted comment", lines[0] + "\n" + lines[1] + "\nfile:x\n" + lines[3] + "\n"},
      {"short signature line",
       lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3] + "\n"},
      {"not base64", lines[0] + "\n" + std::string(lines[1].size(), '*') + "\n" + lines[2] +
                         "\n" + lines[3] + "\n"},
      {"bad global signature", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\nAAAA\n"},
      {"unknown algorithm", lines[0] + "\n" + otherAlgorithm + "\n" + lines[2] + "\n" + lines[3]},
      {"binary", std::string("\0\1\2\3\n\n\n\n", 8)},
      {"huge", std::string(70000, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFile(signature(), c.text));
    // Declared anew for each case, so a message left from an earlier one cannot satisfy the check
    // that a refusal explains itself.
    std::string error;
    EXPECT_FALSE(verify(goodKey_, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(SignatureTest, CarriageReturnLineEndsAreAccepted) {
  ASSERT_TRUE(install_test::signFile(package(), good_.secretKeyFile));
  std::string text = readFile(signature()), crlf;
  for (char c : text) {
    // Turns each "\n" into "\r\n". The trusted comment is itself signed, so the check passes only
    // if the carriage return is left out of the signed text.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ASSERT_TRUE(writeFile(signature(), crlf));
  std::string error;
  EXPECT_TRUE(verify(goodKey_, error)) << error;
}

TEST(PublicKeyTest, ParsesTheFileOrItsKeyLine) {
  TempDir dir;
  KeyPair pair;
  ASSERT_TRUE(install_test::makeKeyPair(dir.path(), "k", pair));
  const std::string file = readFile(pair.publicKeyFile);
  // The key line follows the comment line; its 42 bytes make 56 base64 characters with no padding,
  // and the cut drops the newline.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  PublicKey fromFile, fromLine;
  std::string error;
  ASSERT_TRUE(package_signature::parsePublicKey(file, fromFile, error)) << error;
  ASSERT_TRUE(package_signature::parsePublicKey(line, fromLine, error)) << error;
  EXPECT_EQ(fromFile.key, fromLine.key);
  EXPECT_EQ(fromFile.keyId, fromLine.keyId);
  // The .pub file's comment names the same id; minisign prints it without leading zeros
  // (one key in sixteen has one).
  std::string id = package_signature::keyIdText(fromFile.keyId);
  // An id with one leading zero loses one character. For an id of zeros alone find_first_not_of
  // gives npos, and the minimum then keeps the last digit.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  // The text before the id and the newline after it make this a match of the whole id, not of a
  // part of it.
  EXPECT_NE(std::string::npos, file.find("public key " + id + "\n")) << file;
}

TEST(PublicKeyTest, RefusesMalformedKeys) {
  // "RWQ" starts as a real key does but is too short, and the last case has two comment lines
  // where one is allowed.
  const char* cases[] = {
      "",
      "RWQ",
      "not base64 at all!",
      // 42 bytes, but the algorithm is not "Ed".
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "untrusted comment: x\nuntrusted comment: y\nRWQ\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    PublicKey key;
    std::string error;
    EXPECT_FALSE(package_signature::parsePublicKey(text, key, error));
    EXPECT_FALSE(error.empty());
  }
}

// The key built into the plug-in is the one whose secret the build gives to the tests.
TEST(TrustedKeyTest, BuiltInKeyVerifiesPackagesSignedWithTheBuildKey) {
  const std::string secret = TARSEL_CORE_TEST_SECRET_KEY;
  // Skipping returns from the test here, before anything is signed.
  if (secret.empty()) GTEST_SKIP() << "built with a product key; no secret key to sign with";
  TempDir dir;
  ASSERT_TRUE(writeFile(dir / "p.zip", "package"));
  ASSERT_TRUE(install_test::signFile(dir / "p.zip", secret));
  PublicKey key;
  std::string error;
  // The key comes from the plug-in and not from a pair made during the run, so this fails if the
  // built-in key and the build's secret key stop belonging together.
  ASSERT_TRUE(package_signature::trustedPublicKey(key, error)) << error;
  EXPECT_TRUE(package_signature::verifyFile(dir / "p.zip", dir / "p.zip.minisig", key, error))
      << error;
}

}  // namespace
