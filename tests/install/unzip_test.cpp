/*
 * Builds small archives, unpacks them with zip::unzip and checks the returned code together with
 * the tree left on disk. Many tests pass a list of ZipEntry to the fixture's extract, which writes
 * a.zip beside the destination and unpacks it there; others write the archive themselves, to
 * damage it, swap it, or pass limits, a descriptor or a progress callback. The destination is not
 * emptied between two extractions of one test, so loops that check for absent files rebuild it
 * first. The codes used here are 0 for success, -105 for bad content, -200 for an unusable archive
 * and -201 for a refused name or destination.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "install_test_support.h"
#include "BeneathPath.h"
#include "ScopedFd.h"
#include "zip.h"

using install_test::ZipEntry;
using install_test::exists;
using install_test::listNames;
using install_test::writeZip;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Sandbox: <tmp>/dest is the destination, <tmp> itself shows anything written outside it.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is fixed here and put back in TearDown. With
    // 022 a file created with the default mode gets 0666 & ~022 = 0644, which the permission table
    // relies on.
    oldUmask_ = ::umask(022);
    ASSERT_EQ(0, ::mkdir(dest().c_str(), 0755));
  }
  void TearDown() override { ::umask(oldUmask_); }

  std::string dest() const { return dir_ / "dest"; }
  std::string archive() const { return dir_ / "a.zip"; }
  std::string in(const std::string& name) const { return dest() + "/" + name; }

  // Writes the archive anew on each call, replacing the last one, but keeps what earlier calls
  // left in the destination. 12345 is a code no test expects, so an archive that could not be
  // written shows up as a failed comparison.
  int extract(const std::vector<ZipEntry>& entries, unsigned short mask = 0700) {
    if (!writeZip(archive(), entries)) return 12345;
    return zip::unzip(archive().c_str(), dest().c_str(), mask);
  }

  // Gives 0 for a missing path, which matches no file type, so the S_ISDIR and S_ISREG checks fail
  // on it. lstat reports a link as a link instead of its target.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  TempDir dir_;
  mode_t oldUmask_ = 0;
};

ZipEntry file(const std::string& name, const std::string& data) {
  ZipEntry e;
  e.name = name;
  e.data = data;
  return e;
}

// 040755 is the directory type with permissions 0755. The trailing slash that marks a directory in
// a zip archive has to come from the caller.
ZipEntry directory(const std::string& name) {
  ZipEntry e;
  e.name = name;
  e.mode = 040755;
  return e;
}

TEST_F(UnzipTest, EmptyArchiveCreatesNothing) {
  EXPECT_EQ(0, extract({}));
  EXPECT_TRUE(listNames(dest()).empty());
}

TEST_F(UnzipTest, DirectoryOnlyArchiveCreatesTheDirectories) {
  EXPECT_EQ(0, extract({directory("a/"), directory("a/b/"), directory("c/")}));
  EXPECT_TRUE(S_ISDIR(modeOf(in("a/b"))));
  EXPECT_TRUE(S_ISDIR(modeOf(in("c"))));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), listNames(dest()));
}

TEST_F(UnzipTest, DirectoryEntryWithoutItsParentsGetsTheWholePath) {
  // Neither x/ nor x/y/ is listed in the archive, so both have to be made on the way to z.
  EXPECT_EQ(0, extract({directory("x/y/z/")}));
  EXPECT_TRUE(S_ISDIR(modeOf(in("x/y/z"))));
}

TEST_F(UnzipTest, FileThreeLevelsDeepWithoutDirectoryEntries) {
  EXPECT_EQ(0, extract({file("a/b/c.txt", "deep"), file("top.txt", "top")}));
  EXPECT_EQ("deep", readFile(in("a/b/c.txt")));
  EXPECT_EQ("top", readFile(in("top.txt")));
  EXPECT_TRUE(S_ISDIR(modeOf(in("a"))));
}

TEST_F(UnzipTest, LargeEntryIsStreamedWhole) {
  std::string big;
  // 7919 leaves 15 when divided by 26, so the letters step by 15 and run a, p, e, t and so on,
  // repeating after 26 bytes. Neighbouring bytes differ, so a byte lost or doubled between two
  // buffers changes the comparison.
  for (unsigned i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7919u) % 26);
  EXPECT_EQ(0, extract({file("big.bin", big)}));
  EXPECT_EQ(big, readFile(in("big.bin")));
}

TEST_F(UnzipTest, ExistingFileIsTruncated) {
  // The old content is longer than the new one: if the file were overwritten without being cut,
  // its tail would remain after "new".
  ASSERT_TRUE(writeFile(in("f.txt"), "a much longer old content"));
  EXPECT_EQ(0, extract({file("f.txt", "new")}));
  EXPECT_EQ("new", readFile(in("f.txt")));
}

TEST_F(UnzipTest, PermissionsFollowTheHostSystemAndTheMask) {
  struct Case {
    int host;
    unsigned mode;
    unsigned short mask;
    mode_t expected;
  };
  // For an honoured host (2, 3 and 30 here) the result is the stored mode & mask: 0100755 & 0700 =
  // 0700, 0100640 & 0777 = 0640. Other hosts, and a stored mode of 0, leave the file as created,
  // 0644 under the fixture's umask.
  const Case cases[] = {
      {3, 0100755, 0700, 0700},   // Unix, mask 0700
      {3, 0100644, 0700, 0600},
      {3, 0100640, 0777, 0640},
      {3, 0100666, 0777, 0666},     // bits the umask would clear are set all the same
      {3, 0104755, 07777, 04755},  // and a set-id bit
      {3, 0, 0700, 0644},         // no mode stored: default creation mode (umask 022)
      {0, 0100755, 0700, 0644},   // DOS
      {10, 0100755, 0700, 0644},  // NTFS
      {11, 0100755, 0700, 0644},
      {19, 0100755, 0700, 0644},  // OS X (Darwin) is not among the honoured hosts
      {30, 0100755, 0700, 0700},
      {2, 0100755, 0700, 0700},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << " host " << cases[i].host);
    // A new name for each case, so that no file inherits the permissions an earlier case set.
    ZipEntry e = file("f" + std::to_string(i), "x");
    e.host = cases[i].host;
    e.mode = cases[i].mode;
    ASSERT_EQ(0, extract({e}, cases[i].mask));
    EXPECT_EQ(cases[i].expected, modeOf(in(e.name)) & 07777);
  }
}

TEST_F(UnzipTest, SymbolicLinkEntryIsWrittenAsPlainFile) {
  ZipEntry link = file("link", "/etc/passwd");
  // 0120777 is the symbolic link type with permissions 0777. The type is dropped and the rest goes
  // through the default mask, 0777 & 0700 = 0700, while the link's target becomes the file's
  // content.
  link.mode = 0120777;
  EXPECT_EQ(0, extract({link}));
  EXPECT_TRUE(S_ISREG(modeOf(in("link"))));
  EXPECT_EQ(0700u, modeOf(in("link")) & 07777);
  EXPECT_EQ("/etc/passwd", readFile(in("link")));
}

TEST_F(UnzipTest, ModificationTimeIsTheStoredTimeAsLocalTime) {
  // POSIX writes zones east of Greenwich with a minus sign. The stored 17:45:30 is therefore
  // 14:45:30 UTC, which is why three hours are taken off the timegm value below.
  testsupport::ScopedEnv tz("TZ", "XYZ-3");  // three hours east of Greenwich
  ::tzset();
  ZipEntry e = file("t.txt", "t");
  e.year = 2019;
  e.month = 10;  // November
  e.day = 23;
  e.hour = 17;
  e.minute = 45;
  // An even number, because the DOS time in a zip archive counts seconds in steps of two.
  e.second = 30;
  ASSERT_EQ(0, extract({e}));
  struct stat st;
  // The file must not be read before this stat: reading may move its access time, which is
  // compared with the modification time below.
  ASSERT_EQ(0, ::stat(in("t.txt").c_str(), &st));
  std::tm tm{};
  tm.tm_year = 119;
  tm.tm_mon = 10;
  tm.tm_mday = 23;
  tm.tm_hour = 17;
  tm.tm_min = 45;
  tm.tm_sec = 30;
  EXPECT_EQ(::timegm(&tm) - 3 * 3600, st.st_mtime);
  EXPECT_EQ(st.st_mtime, st.st_atime);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(UnzipTest, CrcMismatchGivesMinus105) {
  ZipEntry bad = file("bad.txt", "some data that the recorded CRC does not match");
  bad.badCrc = true;
  // The bad entry stands in the middle to show both sides: the file before it stays on disk,
  // nothing is rolled back, and the one after it is not written.
  EXPECT_EQ(-105, extract({file("ok.txt", "ok"), bad, file("after.txt", "never")}));
  EXPECT_EQ("ok", readFile(in("ok.txt")));
  EXPECT_FALSE(exists(in("after.txt")));
}

// A raw deflate stream of data.
std::string deflated(const std::string& data) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib header and checksum, the form a zip entry
  // holds.
  EXPECT_EQ(Z_OK, deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                               Z_DEFAULT_STRATEGY));
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH reaches the
  // end of the stream. The string is then cut to the bytes really produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Deflated entries inflate in one piece up to a few megabytes and stream above: both give the
// same bytes, and the same code for a wrong CRC, for data that inflates past its declared size
// and for a damaged stream.
TEST_F(UnzipTest, DeflatedEntriesGiveTheSameResultsInOnePieceAndStreamed) {
  struct Size {
    const char* name;
    size_t bytes;
  };
  // 4u << 20 is 4194304 bytes, the largest size meant for the one-piece path; 4097 bytes more put
  // the last case on the streaming path.
  const Size sizes[] = {{"small", 1000}, {"at the bound", 4u << 20}, {"above it", (4u << 20) + 4097}};
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {{"good", 0}, {"wrong CRC", -105}, {"longer than declared", -105},
                        {"damaged stream", Z_DATA_ERROR}};
  for (const Size& size : sizes) {
    std::string data(size.bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
      // Bits 29 to 31 of the product pick one of eight letters: i = 0 gives a, i = 1 gives e, i =
      // 2 gives b. Data with so few letters shrinks well but is not one repeated byte.
      data[i] = static_cast<char>("abcdefgh"[(i * 2654435761u) >> 29 & 7]);
    }
    const unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << size.name << ", " << c.name);
      // The destination is rebuilt for each case, or an after.txt from a good case would still be
      // there when a failing case checks that it is absent.
      ASSERT_TRUE(install_test::removeTree(dest()));
      ASSERT_EQ(0, ::mkdir(dest().c_str(), 0755));
      ZipEntry e = file("d.bin", deflated(data));
      // The stream goes into the archive as it is, with the CRC and size given here, so each case
      // below can falsify just one of the three.
      e.preDeflated = true;
      e.crc = crc;
      e.declaredSize = data.size();
      // The names are compared as std::string because == on two char pointers would compare
      // addresses.
      if (c.name == std::string("wrong CRC")) e.crc ^= 1;
      // The stream and its CRC stay correct; only the declared size is one byte short, so the
      // inflated data runs past it.
      if (c.name == std::string("longer than declared")) e.declaredSize -= 1;
      // The first three bits of 0xff announce a last block of type 3, which deflate reserves, so
      // inflate reports Z_DATA_ERROR at the very start.
      if (c.name == std::string("damaged stream")) e.data.assign(64, '\xff');
      EXPECT_EQ(c.code, extract({e, file("after.txt", "after")}));
      if (c.code == 0) {
        EXPECT_TRUE(readFile(in("d.bin")) == data);
        EXPECT_EQ("after", readFile(in("after.txt")));
      } else {
        EXPECT_FALSE(exists(in("after.txt")));
      }
    }
  }
}

// Stored entries are copied in one piece up to a few megabytes and in pieces above: the same
// bytes, and a wrong CRC gives -105 after the data was written, as for a streamed entry.
TEST_F(UnzipTest, StoredEntriesGiveTheSameResultsInOnePieceAndInPieces) {
  // 4u << 20 is still copied in one piece. The last size is two pieces of 4 MiB and 4097 bytes
  // over, so a copy in pieces also has to handle a short remainder.
  for (size_t bytes : {size_t{1000}, size_t{4u << 20}, size_t{(8u << 20) + 4097}}) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (bool badCrc : {false, true}) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes" << (badCrc ? ", wrong CRC" : ""));
      ASSERT_TRUE(install_test::removeTree(dest()));
      ASSERT_EQ(0, ::mkdir(dest().c_str(), 0755));
      ZipEntry e = file("s.bin", data);
      e.stored = true;
      e.badCrc = badCrc;
      EXPECT_EQ(badCrc ? -105 : 0, extract({e, file("after.txt", "after")}));
      // Checked for a wrong CRC too: stored data is written in full before the mismatch is
      // reported, so the file is complete even when the code is -105.
      EXPECT_TRUE(readFile(in("s.bin")) == data);
      EXPECT_EQ(!badCrc, exists(in("after.txt")));
    }
  }
}

TEST_F(UnzipTest, NotAZipFileGivesMinus200) {
  ASSERT_TRUE(writeFile(archive(), "this is plain text, not an archive\n"));
  EXPECT_EQ(-200, zip::unzip(archive().c_str(), dest().c_str(), 0700));
  // An archive that does not exist gives the same code as one that is not a zip.
  EXPECT_EQ(-200, zip::unzip((dir_ / "missing.zip").c_str(), dest().c_str(), 0700));
}

TEST_F(UnzipTest, TruncatedArchiveFailsWithoutCrash) {
  std::string big;
  unsigned x = 1;
  // The top byte of a linear congruential generator is close to noise, which deflate can hardly
  // shrink. The archive stays large enough for the cut below to fall inside the entry's data.
  for (unsigned i = 0; i < 100000; ++i) big += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(writeZip(archive(), {file("big.bin", big)}));
  std::string data = readFile(archive());
  ASSERT_GT(data.size(), 2000u);
  // Keep the local header and half the data, then the central directory.
  std::string cut = data.substr(0, 1000) + data.substr(data.size() - 200);
  ASSERT_TRUE(writeFile(archive(), cut));
  // Any code but 0 will do, since the cut may be noticed in more than one place.
  EXPECT_NE(0, zip::unzip(archive().c_str(), dest().c_str(), 0700));
}

TEST_F(UnzipTest, UnusableDestinationGivesMinus201WithoutOpeningTheArchive) {
  // The archive is not a zip: -200 would show it had been opened.
  ASSERT_TRUE(writeFile(archive(), "not a zip"));
  ASSERT_TRUE(writeFile(dir_ / "plain", "x"));
  // A path that does not exist, a regular file, and a path whose parent is missing too. The last
  // check shows that unzip does not create the destination itself.
  const std::string cases[] = {dir_ / "missing", dir_ / "plain", dir_ / "missing/deeper"};
  for (const std::string& d : cases) {
    SCOPED_TRACE(d);
    EXPECT_EQ(-201, zip::unzip(archive().c_str(), d.c_str(), 0700));
  }
  EXPECT_FALSE(exists(dir_ / "missing"));
}

TEST_F(UnzipTest, UnsafeNamesGiveMinus201AndWriteNothingOutside) {
  // A ".." component is refused wherever it stands, even in a/.., which would not leave the
  // destination. A backslash counts as a separator, and a leading separator of either kind is
  // refused.
  const std::string names[] = {"../x",      "/x",       "a/../../x", "..\\x",      "\\x",
                               "a/b/../..", "..",       "a/..",      "ok/..\\..\\x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-201, extract({file(name, "escaped")}));
    EXPECT_EQ((std::vector<std::string>{"a.zip", "dest"}), listNames(dir_.path()));
    EXPECT_FALSE(exists("/x"));
  }
  // No parent directory is left behind either: a/../../x and ok/..\..\x are refused before a or ok
  // is made.
  EXPECT_TRUE(listNames(dest()).empty());
}

TEST_F(UnzipTest, DotsInsideNamesAreNotParentReferences) {
  // Two dots count only as a whole component, so a..b, ..c and d.. are plain names, and ./e lands
  // at e.
  EXPECT_EQ(0, extract({file("a..b/..c/d..", "ok"), file("./e", "e")}));
  EXPECT_EQ("ok", readFile(in("a..b/..c/d..")));
  EXPECT_EQ("e", readFile(in("e")));
}

TEST_F(UnzipTest, NamesOf256BytesAndMoreAreRefused) {
  const std::string longest(255, 'n');
  EXPECT_EQ(0, extract({file(longest, "fits")}));
  EXPECT_EQ("fits", readFile(in(longest)));
  for (size_t size : {256u, 257u, 1000u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(-201, extract({file(std::string(size, 'm'), "too long")}));
  }
  EXPECT_EQ((std::vector<std::string>{longest}), listNames(dest()));
}

TEST_F(UnzipTest, OutputFileThatCannotBeCreatedGivesMinus201) {
  ASSERT_EQ(0, ::mkdir(in("taken").c_str(), 0755));
  ASSERT_TRUE(writeFile(in("plain"), "x"));
  // The first name is already a directory and cannot be opened as a file; the second needs a
  // directory where a regular file stands.
  const std::string names[] = {"taken", "plain/inside.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-201, extract({file(name, "data")}));
  }
}

TEST_F(UnzipTest, MissingHigherDirectoryPrintsTheMessage) {
  ASSERT_EQ(0, ::symlink("nowhere", in("dangling").c_str()));
  testing::internal::CaptureStdout();
  int code = extract({file("dangling/sub/f.txt", "x")});
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-201, code);
  // The message names the directory as it stands in the archive, without the destination or the
  // file. The link's missing target must not be created, which the last check covers.
  EXPECT_EQ("couldn't create directory dangling/sub\n", out);
  EXPECT_FALSE(exists(dir_ / "nowhere"));
}

// Links another process planted in the destination are never followed: neither one in the
// middle of an entry's path, nor one (symbolic or hard) at a file's own name. With openat2
// and with the component walk of kernels that lack it.
TEST_F(UnzipTest, PlantedLinksChangeNothingOutside) {
  TempDir outside;
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "component walk");
    // The switch outlasts this call and steers later extractions, so it is turned on again after
    // the loop for the tests that follow.
    beneath::useOpenat2ForTesting(openat2);
    ASSERT_TRUE(install_test::removeTree(dest()));
    ASSERT_EQ(0, ::mkdir(dest().c_str(), 0755));
    ASSERT_TRUE(install_test::removeTree(outside / "lib"));
    ASSERT_EQ(0, ::mkdir((outside / "lib").c_str(), 0755));
    ASSERT_TRUE(writeFile(outside / "victim.txt", "keep"));
    ASSERT_TRUE(writeFile(outside / "hard.txt", "keep too"));
    ASSERT_EQ(0, ::symlink((outside / "lib").c_str(), in("lib").c_str()));
    ASSERT_EQ(0, ::symlink((outside / "lib").c_str(), in("deep").c_str()));
    ASSERT_EQ(0, ::symlink((outside / "victim.txt").c_str(), in("f.txt").c_str()));
    ASSERT_EQ(0, ::link((outside / "hard.txt").c_str(), in("h.txt").c_str()));
    testing::internal::CaptureStdout();
    // f.txt and h.txt come first because extraction ends at the first failing entry, lib/sub/
    // here; placed after it, they might not be written at all.
    const int code = extract({file("f.txt", "new f"), file("h.txt", "new h"), directory("lib/sub/"),
                              file("deep/x/y.txt", "into the link"), file("lib/x.txt", "x")});
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-201, code);
    EXPECT_NE(std::string::npos, out.find("couldn't create directory lib/sub\n")) << out;
    EXPECT_EQ("keep", readFile(outside / "victim.txt"));
    EXPECT_EQ("keep too", readFile(outside / "hard.txt"));
    EXPECT_TRUE(listNames(outside / "lib").empty());
    EXPECT_EQ("new f", readFile(in("f.txt")));
    // h.txt began as a second name of hard.txt's inode. It can hold the new text while hard.txt
    // keeps the old one only if the name was replaced, not the file truncated.
    EXPECT_EQ("new h", readFile(in("h.txt")));
    struct stat st;
    ASSERT_EQ(0, ::lstat(in("f.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  beneath::useOpenat2ForTesting(true);
}

TEST_F(UnzipTest, EmptyDestinationMeansTheWorkingDirectory) {
  ASSERT_TRUE(writeZip(archive(), {file("here/f.txt", "cwd")}));
  char old[4096];
  ASSERT_NE(nullptr, ::getcwd(old, sizeof old));
  ASSERT_EQ(0, ::chdir(dest().c_str()));
  int code = zip::unzip(archive().c_str(), "", 0700);
  char after[4096];
  ASSERT_NE(nullptr, ::getcwd(after, sizeof after));
  // Goes back before the checks, so that a failed one cannot leave later tests in a directory that
  // is about to vanish.
  ASSERT_EQ(0, ::chdir(old));
  EXPECT_EQ(0, code);
  // unzip must leave the working directory as it found it. getcwd returns a path with links
  // resolved, so the temporary directory's own path must not contain any.
  EXPECT_EQ(dest(), std::string(after));
  EXPECT_EQ("cwd", readFile(in("here/f.txt")));
}

TEST_F(UnzipTest, ArchiveMadeByInfoZip) {
  TempDir src;
  ASSERT_EQ(0, ::mkdir((src / "bin").c_str(), 0755));
  ASSERT_TRUE(writeFile(src / "bin/tool", "#!/bin/sh\n"));
  ASSERT_EQ(0, ::chmod((src / "bin/tool").c_str(), 0755));
  ASSERT_TRUE(writeFile(src / "version.txt", "1.0.177\n"));
  std::string out;
  // zip runs inside the source directory so that the names are stored relative to it. The single
  // quotes keep spaces in the paths together, but a path must not hold a quote itself.
  ASSERT_EQ(0, install_test::run({"sh", "-c", "cd '" + src.path() + "' && zip -q -r '" +
                                                  archive() + "' version.txt bin"},
                                 &out))
      << out;
  EXPECT_EQ(0, zip::unzip(archive().c_str(), dest().c_str(), 0700));
  EXPECT_EQ("1.0.177\n", readFile(in("version.txt")));
  EXPECT_EQ(0700u, modeOf(in("bin/tool")) & 07777);
  EXPECT_EQ(0600u, modeOf(in("version.txt")) & 07777);
}

}  // namespace

namespace {

// The limits are checked against the archive's directory before anything is written; at the
// limit the archive still extracts.
TEST_F(UnzipTest, LimitsRefuseBeforeWritingAnything) {
  // These add up to 5 + 5 = 10 bytes and three entries; b/ is implied by b/c.txt and does not
  // count. At the top of the destination they leave three names: a.txt, b and d.
  const std::vector<ZipEntry> entries = {file("a.txt", "12345"), file("b/c.txt", "67890"),
                                         directory("d/")};
  struct Case {
    const char* name;
    uint64_t maxBytes;
    uint64_t maxEntries;
    int code;
  };
  // 0 turns a limit off. Both limits are inclusive: 10 bytes pass a limit of 10 and fail one of 9,
  // three entries pass 3 and fail 2.
  const Case cases[] = {
      {"no limits", 0, 0, 0},
      {"bytes at the limit", 10, 0, 0},
      {"one byte over", 9, 0, zip::kTooLarge},
      {"entries at the limit", 0, 3, 0},
      {"one entry over", 0, 2, zip::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(install_test::removeTree(dest()));
    ASSERT_EQ(0, ::mkdir(dest().c_str(), 0755));
    ASSERT_TRUE(writeZip(archive(), entries));
    zip::UnzipLimits limits;
    limits.maxTotalBytes = c.maxBytes;
    limits.maxEntries = c.maxEntries;
    limits.checkFreeSpace = true;  // this disk has room for ten bytes
    EXPECT_EQ(c.code, zip::unzip(archive().c_str(), dest().c_str(), 0700, limits));
    EXPECT_EQ(c.code == 0 ? 3u : 0u, listNames(dest()).size());
  }
}

// Entries that declare more than the disk holds (here about 4.7 TB) are refused before any of
// them is written.
TEST_F(UnzipTest, DeclaredSizesBeyondTheFreeSpaceFailEarly) {
  // A small honest entry comes first: if space were checked entry by entry, a.txt would already be
  // on disk when the refusal comes.
  std::vector<ZipEntry> entries = {file("a.txt", "1")};
  for (int i = 0; i < 1100; ++i) {
    ZipEntry huge = file("huge" + std::to_string(i) + ".bin", "x");
    // Just below 0xffffffff, which in a 32-bit size field means that the real size is in a zip64
    // record. Only the declared size is huge; the data is one byte, so the archive stays small.
    huge.declaredSize = 0xfffffff0ul;
    entries.push_back(huge);
  }
  ASSERT_TRUE(writeZip(archive(), entries));
  struct statvfs vfs;
  ASSERT_EQ(0, ::statvfs(dest().c_str(), &vfs));
  // The test needs a disk with less than about 4.7 TB free for the temporary directory, and stops
  // here on a larger one.
  ASSERT_LT(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, 1100ull * 0xfffffff0ull);
  zip::UnzipLimits limits;
  limits.checkFreeSpace = true;
  EXPECT_EQ(zip::kNoSpace, zip::unzip(archive().c_str(), dest().c_str(), 0700, limits));
  EXPECT_TRUE(listNames(dest()).empty());
}

}  // namespace

namespace {

// Entries enough for several extraction threads, each of size bytes of the given letter.
std::vector<ZipEntry> lettered(char letter, size_t count, size_t size) {
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back(file("d/f" + std::to_string(i), std::string(size, letter)));
  }
  return entries;
}

}  // namespace

// From a descriptor, every thread of the extraction reads the archive that was opened, not
// one renamed onto its path since.
TEST_F(UnzipTest, DescriptorIsUnpackedNotThePath) {
  ASSERT_TRUE(writeZip(archive(), lettered('a', 64, 5000)));
  // Same names, count and sizes as the first archive, only another letter, so the file contents
  // alone tell which archive was read.
  const std::string other = dir_ / "other.zip";
  ASSERT_TRUE(writeZip(other, lettered('b', 64, 5000)));
  const ScopedFd fd(::open(archive().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The rename gives the path to the second archive, while the open descriptor keeps the first
  // one's inode alive. A thread that opened the path again would write b instead of a.
  ASSERT_EQ(0, ::rename(other.c_str(), archive().c_str()));
  ASSERT_EQ(0, zip::unzip(fd.get(), dest().c_str(), 0700, zip::UnzipLimits()));
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(std::string(5000, 'a'), readFile(in("d/f" + std::to_string(i)))) << i;
  }
}

// Progress tells the bytes written against the sum of the declared sizes, never going back,
// and ends at that sum; streamed and one-piece entries both count. An empty archive unpacks
// without a word.
TEST_F(UnzipTest, ProgressCountsEveryByteAgainstTheDeclaredTotal) {
  std::vector<ZipEntry> entries = lettered('c', 40, 3000);
  entries.push_back(file("big.bin", std::string(6u << 20, 'z')));  // streamed, over 4 MiB
  ZipEntry stored = file("stored.bin", std::string(70000, 's'));
  stored.stored = true;
  entries.push_back(stored);
  // 120000 + 6291456 + 70000 = 6481456 bytes, the sum that each report must carry as its second
  // value.
  const uint64_t total = 40 * 3000 + (6u << 20) + 70000;
  struct Case {
    std::vector<ZipEntry> entries;
    uint64_t total;
  };
  for (const Case& c : {Case{entries, total}, Case{{}, 0}}) {
    SCOPED_TRACE(c.total);
    ASSERT_TRUE(writeZip(archive(), c.entries));
    const ScopedFd fd(::open(archive().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::vector<std::pair<uint64_t, uint64_t>> told;  // the callback runs one at a time
    std::mutex toldMutex;
    const int code = zip::unzip(fd.get(), dest().c_str(), 0700, zip::UnzipLimits(),
                                [&](uint64_t done, uint64_t all) {
                                  std::lock_guard<std::mutex> hold(toldMutex);
                                  told.emplace_back(done, all);
                                });
    ASSERT_EQ(0, code);
    if (c.total == 0) continue;  // nothing to unpack, nothing to tell
    ASSERT_FALSE(told.empty());
    uint64_t last = 0;
    for (const auto& t : told) {
      EXPECT_EQ(c.total, t.second);
      // Equal values in a row are accepted; only a step back fails.
      EXPECT_GE(t.first, last);
      last = t.first;
    }
    EXPECT_EQ(c.total, told.back().first);
  }
}
