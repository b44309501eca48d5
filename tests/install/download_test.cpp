// http_download_file against a real HTTP server on 127.0.0.1, its events delivered through the
// test browser's main loop (this thread), the transfer on the downloader's own loader thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "InstallThread.h"
#include "Log.h"
#include "download_file.h"
#include "file_size_limit.h"
#include "install_browser_support.h"
#include "tarsel_paths.h"

using install_test::exists;
using install_test::logMessages;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Fills `size` bytes from a linear congruential generator, so the same seed gives the same bytes
// in each run. Unsigned arithmetic wraps at 32 bits, which the generator relies on.
std::string pseudoRandom(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is kept because the low bits of such a generator repeat after short periods.
    // With seed 7, x becomes 3429651764 and the first byte is 204.
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

// The served directory and its server are shared by the whole suite, so tests only read from them;
// the output file, log and browser belong to one test and live under its own home_.
class DownloadTest : public install_test::ServedSiteTest {
 protected:
  // Hides the base's function of the same name, so it has to call it: www_ and server_ are null
  // until then. The base's TearDownTestSuite is inherited and frees both.
  static void SetUpTestSuite() {
    ServedSiteTest::SetUpTestSuite();
    ASSERT_TRUE(writeFile(*www_ / "small.txt", "hello, world\n"));
    // 20 MiB of bytes that vary with position, so a lost, repeated or swapped piece shows up in a
    // comparison.
    ASSERT_TRUE(writeFile(*www_ / "big.bin", pseudoRandom(20u << 20, 7)));
    ASSERT_TRUE(writeFile(*www_ / "mid.bin", pseudoRandom(1u << 20, 9)));
    ASSERT_TRUE(server_->ok());
  }

  void SetUp() override {
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    env_ = std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", home_.path());
    browser_ = std::make_unique<testbrowser::Browser>(testsupport::linkedOptions());
    // The browser owns the instance; this pointer is good only until browser_ is reset in
    // TearDown.
    instance_ = &browser_->createInstance();
    log_.configure(0, 0);
    ASSERT_TRUE(log_.open(logPath()));
  }

  void TearDown() override {
    (void)log_.close();
    browser_.reset();
    tarsel_paths::resetWritableDirectoryCacheForTesting();
  }

  std::string logPath() const { return home_ / "download.log"; }
  std::string out() const { return home_ / "out.bin"; }
  static std::string url(const std::string& path) { return server_->url(path); }
  std::vector<std::string> messages() const { return logMessages(logPath()); }

  // Runs the download on a thread of its own while this thread, the browser's main thread,
  // runs the posted events.
  bool download(const std::string& from, const std::string& to,
                std::chrono::milliseconds idle = kDownloadIdleTimeout) {
    // Sets only the idle limit; the other options keep their defaults.
    DownloadOptions options;
    options.idleTimeout = idle;
    return download(from, to, options);
  }

  // The other overload and most tests come through here. The worker captures locals by reference,
  // so it must be joined before this returns, even when the pump gave up.
  bool download(const std::string& from, const std::string& to, const DownloadOptions& options) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
      result = http_download_file(from, to, log_, instance_->npp(), options);
      // Set after result, so whoever sees done also finds the result written.
      done = true;
    });
    // Joining straight away would block the thread that has to run the posted events. The 60
    // seconds are a guard against a hang, reported by the EXPECT below.
    bool finished = browser_->pumpUntil([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
    EXPECT_TRUE(finished);
    return result;
  }

  // The complete log of one download: the opening line, then one outcome. Comparing whole vectors
  // also catches any extra message, so a test that downloads more than once must empty the log in
  // between or look only at the last line.
  std::vector<std::string> expected(const std::string& from, const std::string& to,
                                    const std::string& outcome) {
    return {"Downloading file " + from + " to " + to + ".", outcome};
  }

  // As a member of the derived class it is destroyed before home_, the directory that holds its
  // file.
  Log log_;
};

TEST_F(DownloadTest, WholeBodyOfA200IsWritten) {
  EXPECT_TRUE(download(url("small.txt"), out()));
  EXPECT_EQ("hello, world\n", readFile(out()));
  EXPECT_EQ(expected(url("small.txt"), out(), "Download complete."), messages());
  // The lines name the module that wrote them.
  EXPECT_NE(std::string::npos,
            install_test::logLineWith(logPath(), "Download complete.")
                .find("plugin/download_file.cpp, didFinishLoading ("));
}

TEST_F(DownloadTest, LargeBodyArrivesIntact) {
  EXPECT_TRUE(download(url("big.bin"), out()));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(readFile(out()) == readFile(*www_ / "big.bin"));
}

// The body's pieces are handed on as they are written, on the waiting thread (not the main
// thread, which writes them): together, exactly the file's bytes, each at its offset; a body
// that fails its status hands on nothing.
TEST_F(DownloadTest, EveryPieceWrittenIsHandedOnInOrder) {
  // These locals need no lock: the callback changes them on the worker thread, and they are read
  // only after download() has joined it.
  std::string seen;
  size_t pieces = 0;
  bool onMainThread = false;
  bool inOrder = true;
  const std::thread::id mainThread = std::this_thread::get_id();
  DownloadOptions options;
  options.onBody = [&](uint64_t offset, const char* data, size_t size) {
    onMainThread = onMainThread || std::this_thread::get_id() == mainThread;
    // The offset must equal the bytes seen so far: after pieces of 1000 and 500 bytes the next one
    // has to start at 1500. One mismatch keeps the flag false for good.
    inOrder = inOrder && offset == seen.size();
    seen.append(data, size);
    ++pieces;
  };
  EXPECT_TRUE(download(url("big.bin"), out(), options));
  EXPECT_GT(pieces, 1u);
  EXPECT_FALSE(onMainThread);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(seen == readFile(*www_ / "big.bin"));
  seen.clear();
  EXPECT_FALSE(download(url("status/206"), out(), options));
  EXPECT_EQ(seen, "");
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile) {
  EXPECT_TRUE(download(url("empty"), out()));
  EXPECT_TRUE(exists(out()));
  EXPECT_EQ("", readFile(out()));
  EXPECT_EQ(expected(url("empty"), out(), "Download complete."), messages());
}

TEST_F(DownloadTest, ExistingFileIsReplaced) {
  // Much longer than the 13-byte body, so writing over the old file without cutting it would leave
  // a tail of 'o'.
  ASSERT_TRUE(writeFile(out(), std::string(5000, 'o')));
  EXPECT_TRUE(download(url("small.txt"), out()));
  EXPECT_EQ("hello, world\n", readFile(out()));
}

// Another process planted links where the download writes: the download replaces them and
// writes nothing through them, whether the link is the output's name or a hard link.
TEST_F(DownloadTest, PlantedLinksAtTheOutputAreReplacedNotFollowed) {
  const std::string victim = home_ / "victim.txt";
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    ASSERT_TRUE(writeFile(victim, "keep me"));
    (void)::unlink(out().c_str());
    // Both calls fail if the name already exists, hence the unlink above: the second round finds
    // the regular file that the first one left.
    ASSERT_EQ(0, hard ? ::link(victim.c_str(), out().c_str())
                      : ::symlink(victim.c_str(), out().c_str()));
    EXPECT_TRUE(download(url("small.txt"), out()));
    EXPECT_EQ("keep me", readFile(victim));
    struct stat st;
    // lstat looks at the name itself; stat would follow a symbolic link and report the victim, a
    // regular file too. For the hard link it is the victim's unchanged text that tells.
    ASSERT_EQ(0, ::lstat(out().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("hello, world\n", readFile(out()));
  }
}

TEST_F(DownloadTest, StatusOtherThan200FailsAndDeletesTheFile) {
  // 201 and 206 are success codes as well, so accepting any 2xx status would fail here.
  for (int status : {404, 304, 206, 500, 201}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(writeFile(out(), "an older file"));
    // The log is closed, emptied and reopened each round, so that messages() holds this round's
    // two lines only.
    ASSERT_TRUE(log_.close());
    ASSERT_TRUE(writeFile(logPath(), ""));
    ASSERT_TRUE(log_.open(logPath()));
    const std::string from = url("status/" + std::to_string(status));
    EXPECT_FALSE(download(from, out()));
    EXPECT_FALSE(exists(out()));
    EXPECT_EQ(expected(from, out(), "Got (unexpected) " + std::to_string(status) + " response."),
              messages());
  }
}

TEST_F(DownloadTest, RefusedConnectionFails) {
  const std::string from =
      "http://127.0.0.1:" + std::to_string(install_test::unusedPort()) + "/small.txt";
  ASSERT_TRUE(writeFile(out(), "an older file"));
  EXPECT_FALSE(download(from, out()));
  EXPECT_FALSE(exists(out()));
  std::vector<std::string> m = messages();
  ASSERT_EQ(2u, m.size());
  // A find result of 0 means the message starts with this text; what follows the dash is left
  // open.
  EXPECT_EQ(0u, m[1].find("Download failed: Couldn't connect to server - ")) << m[1];
}

TEST_F(DownloadTest, SilentServerFailsAfterTheIdleLimit) {
  const std::string paths[] = {"silent", "stall"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(log_.close());
    ASSERT_TRUE(writeFile(logPath(), ""));
    ASSERT_TRUE(log_.open(logPath()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(download(url(path), out(), std::chrono::milliseconds(1000)));
    // A wide margin over the 1-second limit for slow machines, yet below the 60 seconds after
    // which the pump gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(exists(out()));
    EXPECT_EQ(expected(url(path), out(),
                       "Download failed: Timeout was reached - No data arrived for 1000 ms"),
              messages());
  }
}

TEST_F(DownloadTest, MissingDirectoryGivesErrno2) {
  const std::string to = home_ / "no/such/dir/out.bin";
  EXPECT_FALSE(download(url("small.txt"), to));
  // errno 2 is ENOENT: the download does not create missing parent directories.
  EXPECT_EQ(expected(url("small.txt"), to, "Unable to open file: \"" + to + "\", errno 2."),
            messages());
}

TEST_F(DownloadTest, FullDiskGivesAWriteErrorAndNoFile) {
  // Declared outside the block so that the limit covers the download alone and is gone before the
  // checks.
  bool result;
  {
    testsupport::FileSizeLimit full(300000);  // the 1 MiB body does not fit
    result = download(url("mid.bin"), out());
  }
  EXPECT_FALSE(result);
  EXPECT_FALSE(exists(out()));
  // errno 27 is EFBIG, the error for a write past a file size limit.
  EXPECT_EQ(expected(url("mid.bin"), out(), "Error writing to output file, errno 27."),
            messages());
}

TEST_F(DownloadTest, RedirectsAreFollowedUpToTen) {
  EXPECT_TRUE(download(url("redirect/10/small.txt"), out()));
  EXPECT_EQ("hello, world\n", readFile(out()));
  EXPECT_FALSE(download(url("redirect/11/small.txt"), out()));
  EXPECT_FALSE(exists(out()));
  // The log now holds both downloads, so only its last message belongs to the refused one.
  EXPECT_EQ(0u, messages().back().find("Download failed: Number of redirects hit maximum amount"))
      << messages().back();
}

TEST_F(DownloadTest, RedirectsLeadOnlyToHttp) {
  // The file really exists, so following the redirect would succeed; a failure is then due to the
  // scheme and not to a missing target.
  ASSERT_TRUE(writeFile(home_ / "secret.txt", "local file"));
  const char* targets[] = {"file://", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    std::string to = std::string(target) == "file://" ? "file://" + home_ / "secret.txt" : target;
    EXPECT_FALSE(download(url("redirect-to?" + to), out()));
    EXPECT_FALSE(exists(out()));
    EXPECT_EQ(0u, messages().back().find("Download failed: ")) << messages().back();
  }
}

// A body past the cap fails the transfer and leaves no file: announced (the server says its
// length) or not (an endless body).
TEST_F(DownloadTest, BodyPastTheCapFails) {
  struct Case {
    const char* path;
    const char* outcome;
  };
  // The outcomes differ because an unannounced length is noticed only as bytes arrive, while the
  // 1048576 bytes of mid.bin can be refused from the announced length.
  const Case cases[] = {
      {"endless", "Download failed: the file is larger than 100000 bytes."},
      {"mid.bin", "Download failed: Maximum file size exceeded - Maximum file size exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(log_.close());
    ASSERT_TRUE(writeFile(logPath(), ""));
    ASSERT_TRUE(log_.open(logPath()));
    DownloadOptions options;
    options.maxBytes = 100000;
    EXPECT_FALSE(download(url(c.path), out(), options));
    EXPECT_FALSE(exists(out()));
    std::vector<std::string> lines = messages();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[1].find(c.outcome)) << lines[1];
  }
  DownloadOptions exact;
  // The cap is inclusive: a body of exactly maxBytes passes.
  exact.maxBytes = 13;  // small.txt is exactly this long
  EXPECT_TRUE(download(url("small.txt"), out(), exact));
}

// A server that sends a byte a second never trips the idle limit; the low-speed rule ends it.
TEST_F(DownloadTest, TrickleFailsOnTheLowSpeedRule) {
  DownloadOptions options;
  options.lowSpeedTime = std::chrono::seconds(2);
  EXPECT_FALSE(download(url("trickle"), out(), options));
  EXPECT_FALSE(exists(out()));
  ASSERT_EQ(2u, messages().size());
  // The idle limit also reports "Timeout was reached", so the text after it is needed to tell
  // which rule ended the transfer.
  EXPECT_EQ(0u, messages()[1].find("Download failed: Timeout was reached - Operation too slow"))
      << messages()[1];
}

TEST_F(DownloadTest, RequestAsksCachesNotToAnswer) {
  EXPECT_TRUE(download(url("headers"), out()));
  const std::string headers = readFile(out());
  EXPECT_NE(std::string::npos, headers.find("Cache-Control: no-cache")) << headers;
  EXPECT_NE(std::string::npos, headers.find("Pragma: no-cache")) << headers;
}

TEST_F(DownloadTest, UnusableUrlFailsWithoutFile) {
  // The file URL is well formed, so it has to be refused for its scheme; the last one lacks its
  // closing bracket.
  const std::string urls[] = {"", "not a url", "file:///etc/hostname", "http://[::1"};
  for (const std::string& from : urls) {
    SCOPED_TRACE(from);
    EXPECT_FALSE(download(from, out()));
    EXPECT_FALSE(exists(out()));
  }
}

TEST_F(DownloadTest, DestroyedInstanceEndsTheDownload) {
  std::atomic<bool> done{false};
  // Starts as true, so the false expected below can only come from the call.
  bool result = true;
  std::thread worker([&] {
    result = http_download_file(url("silent"), out(), log_, instance_->npp());
    done = true;
  });
  // The request may not exist yet when the first call comes; a later one finds it.
  EXPECT_TRUE(browser_->pumpUntil(
      [&] {
        // Runs at each check of the condition, so it may be called many times; the log must still
        // show a single outcome.
        InstallThread::instanceDestroyed(instance_->npp());
        return done.load();
      },
      std::chrono::seconds(30)));
  worker.join();
  // Only after the join, since the worker uses the instance's npp() until it returns.
  browser_->destroyInstance(*instance_);
  EXPECT_FALSE(result);
  EXPECT_EQ(expected(url("silent"), out(),
                     "Download failed: The plug-in instance was destroyed - the download was "
                     "cancelled"),
            messages());
}

TEST_F(DownloadTest, RequestOfAnAbandonedInstallIsNotMade) {
  MainThreadPoster::TaskOwner install;
  // Cancelled before the token is taken and the worker starts, so the download finds it abandoned
  // from the outset.
  install.cancel();  // its instance went
  DownloadOptions options;
  options.abandoned = std::make_shared<const MainThreadPoster::TaskOwner::Token>(install.token());
  bool result = true;
  std::thread worker([&] { result = http_download_file(url("small.txt"), out(), log_,
                                                       instance_->npp(), options); });
  // Nothing pumps the main loop here, so the call has to return without waiting for any posted
  // event.
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(exists(out()));
  EXPECT_EQ(expected(url("small.txt"), out(), "downloadUrl failed."), messages());
}

}  // namespace
