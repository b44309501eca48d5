// The installer's heavy steps against the standard tools, side by side in one run:
//   extraction of a ~200 MB archive of ~3000 files: zip::unzip vs Info-ZIP "unzip -q" vs
//     "bsdtar -xf", with minizip's inflate + CRC into memory (no files) as the ceiling;
//   download of a 200 MB file from a local server: http_download_file (events through the
//     test browser's main loop) vs the curl command line;
//   signature verification per MB: package_signature::verifyFile vs "minisign -V";
//   the whole install of that archive as a signed package: Plugin.installCore from a page,
//     until its callback gets true, vs "curl -o pkg && curl -o sig && minisign -V && bsdtar -xf"
//     as child processes, both from the same local server.
// Each figure is the median of three runs. Ratios > 1 mean ours is faster.
//
// The whole install runs in interleaved rounds (--rounds, median of each side), with all
// processors and then on one (the goals: 0.3 and 0.7 of the pipeline's time).
//
//   bench_install [--mb 200] [--files 3000] [--dir /tmp] [--rounds 5] [--whole-only]
// (--whole-only: the whole install alone, without the rows of its steps.)
#include <arpa/inet.h>
#include <sched.h>
#include <minizip/unzip.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstallThread.h"
#include "Log.h"
#include "MainThreadPoster.h"
#include "PackageSignature.h"
#include "TestBrowser.h"
#include "download_file.h"
#include "install_test_support.h"
#include "linked_plugin.h"
#include "scoped_env.h"
#include "tarsel_paths.h"
#include "zip.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<bool()>& run, const std::function<void()>& reset) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    reset();
    auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

// One run's seconds; a failed run ends the benchmark.
double timed(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool sh(const std::string& command) { return install_test::run({"sh", "-c", command}) == 0; }

// A core-like tree: a few large files and many small ones, a quarter of them incompressible.
void makeTree(const std::string& root, size_t totalBytes, int files) {
  static const char* words[] = {"import", "def", "return", "self", "class", "value", "message",
                                "header", "None", "for", "in", "if", "else", "print", "core"};
  const int large = 20;
  const size_t largeSize = totalBytes * 2 / 5 / large;
  const size_t smallAverage = (totalBytes - largeSize * large) / static_cast<size_t>(files - large);
  unsigned x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i % 30) + "/s" + std::to_string(i % 7);
    sh("mkdir -p '" + dir + "'");
    size_t size = i < large ? largeSize : smallAverage / 2 + next() % smallAverage;
    std::string data;
    data.reserve(size);
    if (i % 4 == 3) {
      while (data.size() < size) data += static_cast<char>(next() >> 24);
    } else {
      while (data.size() < size) {
        data += words[(next() >> 16) % 15];
        data += (next() >> 20) % 9 == 0 ? '\n' : ' ';
      }
    }
    data.resize(size);
    testsupport::writeFile(dir + "/file" + std::to_string(i) + (i % 4 == 3 ? ".so" : ".py"),
                           data);
  }
}

// minizip's inflate and CRC over every entry, into memory: what any extraction must pay.
bool inflateOnly(const std::string& archive) {
  unzFile zf = unzOpen64(archive.c_str());
  if (zf == nullptr) return false;
  std::vector<char> buffer(8192);
  int err = unzGoToFirstFile(zf);
  while (err == UNZ_OK) {
    if (unzOpenCurrentFile(zf) != UNZ_OK) break;
    int n;
    while ((n = unzReadCurrentFile(zf, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    }
    if (n < 0 || unzCloseCurrentFile(zf) != UNZ_OK) break;
    err = unzGoToNextFile(zf);
  }
  unzClose(zf);
  return err == UNZ_END_OF_LIST_OF_FILE;
}

// Serves the files of a directory by their path ("GET /a/b" -> root/a/b) with sendfile, so the
// server is never the bottleneck; anything else gets a 404.
class FileServer {
 public:
  explicit FileServer(const std::string& root) : root_(root) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // "http://127.0.0.1:<port>/" + path
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<size_t>(n));
      }
      answer(c, requestPath(request));
      close(c);
    }
  }

  // The path of "GET /<path> HTTP/1.1", or "" for anything else (and for a ".." in it).
  static std::string requestPath(const std::string& request) {
    if (request.compare(0, 5, "GET /") != 0) return "";
    const size_t end = request.find(' ', 5);
    if (end == std::string::npos) return "";
    std::string path = request.substr(5, end - 5);
    return path.find("..") == std::string::npos ? path : "";
  }

  void answer(int c, const std::string& path) {
    int file = path.empty() ? -1 : open((root_ + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      static const char notFound[] =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, notFound, sizeof notFound - 1);
      if (file >= 0) close(file);
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                       "\r\nConnection: close\r\n\r\n";
    if (write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      off_t offset = 0;
      while (offset < st.st_size && sendfile(c, file, &offset, st.st_size - offset) > 0) {
      }
    }
    close(file);
  }

  std::string root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A whole install as a page makes it: Plugin.installCore(callback, version) on a page of the
// server, through the test browser on the linked plug-in, timed until the callback gets true.
// Before each run the installed core and core.ini go, so every run is a first install.
class PageInstall {
 public:
  PageInstall(const std::string& pageUrl, const std::string& version)
      : version_(version), browser_(options()) {
    testbrowser::InstanceOptions page;
    page.pageUrl = pageUrl;
    instance_ = &browser_.createInstance(page);
    plugin_ = instance_->scriptableObject();
  }

  bool run() {
    testbrowser::ObjectRef callback = browser_.newFunction();
    testbrowser::CallResult r =
        browser_.invoke(plugin_, "installCore", {testbrowser::Value(callback), version_.c_str()});
    if (r.value != testbrowser::Value(true)) {
      std::fprintf(stderr, "installCore: %s\n", r.value.describe().c_str());
      return false;
    }
    if (!browser_.pumpUntil([&] { return !browser_.callsOf(callback).empty(); },
                            std::chrono::minutes(5))) {
      return false;
    }
    const std::vector<testbrowser::Value>& call = browser_.callsOf(callback).front();
    return call.size() == 1 && call[0] == testbrowser::Value(true);
  }

  // Waits for the last install's thread, then removes what it installed.
  void forget(const std::string& pluginDir) {
    if (!browser_.pumpUntil(
            [] { return !InstallThread::isInstallRunning() && InstallThread::liveThreadCount() == 0; },
            std::chrono::minutes(5))) {
      std::fprintf(stderr, "an install thread did not end\n");
      std::exit(1);
    }
    for (const std::string& name : install_test::listNames(pluginDir)) {
      if (name.rfind("Core-", 0) == 0 || name == "core.ini") {
        install_test::removeTree(pluginDir + "/" + name);
      }
    }
  }

 private:
  static testbrowser::Options options() {
    testbrowser::Options o = testsupport::linkedOptions();
    o.checkLeaksAtTeardown = false;
    return o;
  }

  const std::string version_;
  testbrowser::Browser browser_;
  testbrowser::Instance* instance_ = nullptr;
  testbrowser::ObjectRef plugin_;
};

void row(const char* what, double ours, double theirs, const char* theirName, double mb) {
  std::printf("  %-34s %7.3f s (%6.0f MB/s)   %-14s %7.3f s   ratio %.2f\n", what, ours, mb / ours,
              theirName, theirs, theirs / ours);
}

// Extraction, download and signature check, each against its standard tool. False when a
// step's setup failed.
bool measureSteps(const std::string& work, const std::string& archive, size_t mb,
                  double archiveMb) {
  const std::string out = work + "/out";
  auto freshOut = [&] {
    install_test::removeTree(out);
    mkdir(out.c_str(), 0755);
  };
  const double ours = seconds([&] { return zip::unzip(archive.c_str(), out.c_str(), 0700) == 0; },
                              freshOut);
  const double infozip = seconds([&] { return sh("unzip -q '" + archive + "' -d '" + out + "'"); },
                                 freshOut);
  const double bsdtar = seconds([&] { return sh("bsdtar -xf '" + archive + "' -C '" + out + "'"); },
                                freshOut);
  const double ceiling = seconds([&] { return inflateOnly(archive); }, [] {});
  install_test::removeTree(out);
  std::printf("Extraction (unpacked MB/s):\n");
  row("zip::unzip vs Info-ZIP unzip -q", ours, infozip, "unzip -q", static_cast<double>(mb));
  row("zip::unzip vs bsdtar -xf", ours, bsdtar, "bsdtar -xf", static_cast<double>(mb));
  row("inflate+CRC only vs zip::unzip", ceiling, ours, "zip::unzip", static_cast<double>(mb));

  // Download of a file as large as the unpacked tree.
  const std::string payload = work + "/pkg.bin", got = work + "/got.bin";
  if (!sh("head -c " + std::to_string(mb << 20) + " /dev/urandom > '" + payload + "'")) {
    return false;
  }
  double download = 0, curl = 0;
  {
    FileServer server(work);
    testbrowser::Options options = testsupport::linkedOptions();
    options.checkLeaksAtTeardown = false;
    testbrowser::Browser browser(options);
    testbrowser::Instance& instance = browser.createInstance();
    Log log;
    auto removeGot = [&] { unlink(got.c_str()); };
    download = seconds(
        [&] {
          std::atomic<bool> done{false};
          bool result = false;
          std::thread worker([&] {
            result = http_download_file(server.url("pkg.bin"), got, log, instance.npp());
            done = true;
            // Wakes the loop at once: it would otherwise notice only at its next tick.
            (void)MainThreadPoster::post(instance.npp(), [] {});
          });
          (void)browser.pumpUntil([&] { return done.load(); }, std::chrono::minutes(5));
          worker.join();
          return result;
        },
        removeGot);
    curl = seconds([&] { return sh("curl -s -o '" + got + "' '" + server.url("pkg.bin") + "'"); },
                   removeGot);
  }
  std::printf("\nDownload of %zu MB from 127.0.0.1:\n", mb);
  row("http_download_file vs curl", download, curl, "curl", static_cast<double>(mb));

  // Signature of the archive, prehashed as the publishing tool makes it.
  install_test::KeyPair keys;
  if (!install_test::makeKeyPair(work, "bench", keys) ||
      !install_test::signFile(archive, keys.secretKeyFile)) {
    return false;
  }
  package_signature::PublicKey key;
  std::string error;
  if (!package_signature::parsePublicKey(testsupport::readFile(keys.publicKeyFile), key,
                                         error)) {
    return false;
  }
  const double verify = seconds(
      [&] { return package_signature::verifyFile(archive, archive + ".minisig", key, error); },
      [] {});
  const double minisign = seconds(
      [&] {
        return sh("minisign -V -q -p '" + keys.publicKeyFile + "' -m '" + archive + "'");
      },
      [] {});
  std::printf("\nSignature verification of the %.0f MB archive:\n", archiveMb);
  row("verifyFile vs minisign -V", verify, minisign, "minisign -V", archiveMb);
  std::printf("  cost: %.2f ms per MB\n", verify * 1000 / archiveMb);

  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 200;
  int files = 3000;
  std::string base = "/tmp";
  int rounds = 5;
  bool wholeOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--whole-only") {
      wholeOnly = true;
      continue;
    }
    if (i + 1 == argc) break;
    ++i;
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i]));
    if (a == "--mb") mb = std::strtoul(argv[i], nullptr, 10);
    if (a == "--files") files = std::atoi(argv[i]);
    if (a == "--dir") base = argv[i];
  }
  signal(SIGPIPE, SIG_IGN);
  std::string work = base + "/tarsel-bench-XXXXXX";
  if (mkdtemp(&work[0]) == nullptr) return 1;
  const std::string tree = work + "/tree", archive = work + "/core.zip";

  std::printf("Generating %d files, %zu MB...\n", files, mb);
  makeTree(tree, mb << 20, files);
  // What makes the archive a core package too, for the whole install.
  const std::string version = "9.9.9";
  if (!sh("mkdir -p '" + tree + "/Python/bin'") ||
      !testsupport::writeFile(tree + "/version.txt", version + "\n") ||
      !testsupport::writeFile(tree + "/Python/bin/plumocore", "#!/bin/sh\n") ||
      chmod((tree + "/Python/bin/plumocore").c_str(), 0755) != 0) {
    return 1;
  }
  if (!sh("cd '" + tree + "' && zip -q -r -6 '" + archive + "' .")) return 1;
  struct stat st;
  stat(archive.c_str(), &st);
  const double archiveMb = static_cast<double>(st.st_size) / (1 << 20);
  std::printf("Archive %.0f MB (%zu MB unpacked, %d files)\n\n", archiveMb, mb, files);

  if (!wholeOnly && !measureSteps(work, archive, mb, archiveMb)) return 1;

  // The whole install against the pipeline a script would run, on the same signed package from
  // the same server.
  const std::string secretKey = TARSEL_CORE_TEST_SECRET_KEY;
  if (secretKey.empty()) {
    std::printf("\nWhole install: skipped, the build trusts a product key it cannot sign with\n");
  } else {
    const std::string site = work + "/site", package = site + "/corepkg-osx.zip";
    if (!sh("mkdir -p '" + site + "' && cp '" + archive + "' '" + package + "'") ||
        !install_test::signPackage(package, secretKey, version.c_str())) {
      return 1;
    }
    const std::string home = work + "/home", pluginDir = home + "/Tarsel/Plugin";
    const std::string pipelineDir = work + "/pipeline";
    if (mkdir(home.c_str(), 0700) != 0) return 1;
    testsupport::ScopedEnv dataHome("XDG_DATA_HOME", home);
    tarsel_paths::resetWritableDirectoryCacheForTesting();
    FileServer server(work);
    const std::string pipeline =
        "cd '" + pipelineDir + "' && curl -sf -o corepkg-osx.zip '" +
        server.url("site/corepkg-osx.zip") + "' && curl -sf -o corepkg-osx.zip.minisig '" +
        server.url("site/corepkg-osx.zip.minisig") + "' && minisign -V -q -p '" +
        TARSEL_CORE_PUBLIC_KEY_FILE + "' -m corepkg-osx.zip && mkdir core && " +
        "bsdtar -xf corepkg-osx.zip -C core";
    // All processors, then one (this thread's affinity, which the install's threads and the
    // pipeline's processes inherit; the server keeps every processor, like a network would).
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return 1;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    std::printf("\nWhole install of the signed %.0f MB package from 127.0.0.1 (median of %d "
                "interleaved rounds):\n", archiveMb, rounds);
    for (const cpu_set_t* cpus : {&all, &one}) {
      if (sched_setaffinity(0, sizeof *cpus, cpus) != 0) return 1;
      std::vector<double> installs, pipelines;
      {
        PageInstall page(server.url("site/index.html"), version);
        for (int round = 0; round < rounds; ++round) {
          installs.push_back(timed([&] { return page.run(); }));
          page.forget(pluginDir);
          install_test::removeTree(pipelineDir);
          mkdir(pipelineDir.c_str(), 0755);
          pipelines.push_back(timed([&] { return sh(pipeline); }));
        }
      }
      install_test::removeTree(pipelineDir);
      const double installCore = median(installs), tools = median(pipelines);
      const bool single = cpus == &one;
      row(single ? "one CPU: installCore vs pipeline" : "all CPUs: installCore vs pipeline",
          installCore, tools, "pipeline", static_cast<double>(mb));
      std::printf("  installCore / pipeline: %.2f (goal <= %s)\n", installCore / tools,
                  single ? "0.7" : "0.3");
    }
    if (sched_setaffinity(0, sizeof all, &all) != 0) return 1;
  }

  install_test::removeTree(work);
  return 0;
}
