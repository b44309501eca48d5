/*
 * Gives the installer tests their surroundings: it inspects and clears directories, starts child
 * processes, serves files over HTTP from a Python child, and writes and signs zip packages. The
 * key and signature helpers build a minisign command line and hand it to run, which collects the
 * output and returns an exit status. A package must be completely written before it is signed,
 * since the signature covers the finished file. HttpServer holds a child process and a pipe end
 * from constructor to destructor; the other helpers keep no state between calls.
 */
#include "install_test_support.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace install_test {

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool removeTree(const std::string& path) {
  std::error_code error;
  // With the error_code form a file system error is not thrown, and a path that does not exist
  // counts as removed.
  std::filesystem::remove_all(path, error);
  return !error;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int run(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 makes
    // on 1 and 2 lack the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end goes first, or the read loop would never see end of file. The output is
  // drained before waitpid because a child blocked on a full pipe could not exit.
  if (output != nullptr) {
    ::close(fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpServer::HttpServer(const std::string& root) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = std::string(TARSEL_SOURCE_DIR) + "/tests/install/http_fixture.py";
  const std::string py = python();
  std::vector<char*> args = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(root.c_str()), nullptr};
  int rc = ::posix_spawn(&pid_, py.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Kept open while the server is in use: the child's stdin reaches end of file once this end
  // closes, even if the test process dies without running the destructor.
  stdinFd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Blocks until the child has written a whole line or closed its stdout. "PORT 8080" sets port_
  // to 8080; a line without that prefix leaves it 0, so ok() is false.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.compare(0, 5, "PORT ") == 0) port_ = std::atoi(line.c_str() + 5);
}

HttpServer::~HttpServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Nothing
  // reserves it once the socket is closed. If either call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string python() { return TARSEL_PYTHON; }

std::string corepkgTool() { return std::string(TARSEL_SOURCE_DIR) + "/tools/corepkg/corepkg.py"; }

namespace {

bool addEntry(zipFile zf, const ZipEntry& e) {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  info.tmz_date.tm_sec = static_cast<uInt>(e.second);
  info.tmz_date.tm_min = static_cast<uInt>(e.minute);
  info.tmz_date.tm_hour = static_cast<uInt>(e.hour);
  info.tmz_date.tm_mday = static_cast<uInt>(e.day);
  info.tmz_date.tm_mon = static_cast<uInt>(e.month);
  info.tmz_date.tm_year = static_cast<uInt>(e.year);
  info.external_fa = static_cast<uLong>(e.mode) << 16;
  // A raw entry's bytes are copied as given, and its size and CRC are the values passed when it is
  // closed; that is how a false record gets into the archive.
  const bool raw = e.badCrc || e.declaredSize != 0 || e.preDeflated;
  const int method = e.preDeflated ? Z_DEFLATED : (e.stored || raw) ? 0 : Z_DEFLATED;
  const uLong versionMadeBy = (static_cast<uLong>(e.host) << 8) | 20;
  if (zipOpenNewFileInZip4(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                           method ? Z_DEFAULT_COMPRESSION : 0, raw ? 1 : 0, -MAX_WBITS,
                           DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy,
                           0) != ZIP_OK) {
    return false;
  }
  if (!e.data.empty() &&
      zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK) {
    return false;
  }
  if (e.preDeflated) return zipCloseFileInZipRaw(zf, e.declaredSize, e.crc) == ZIP_OK;
  if (raw) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                      static_cast<uInt>(e.data.size()));
    if (e.declaredSize != 0) return zipCloseFileInZipRaw(zf, e.declaredSize, crc) == ZIP_OK;
    // XOR with a nonzero constant changes the value, so the recorded CRC cannot match the data.
    return zipCloseFileInZipRaw(zf, e.data.size(), crc ^ 0x5a5a5a5a) == ZIP_OK;
  }
  return zipCloseFileInZip(zf) == ZIP_OK;
}

}  // namespace

bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const ZipEntry& e : entries) {
    if (!addEntry(zf, e)) {
      ok = false;
      break;
    }
  }
  // The archive is closed even after a failed entry, so that the handle is released; the failure
  // still makes the result false.
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

bool makeKeyPair(const std::string& dir, const std::string& name, KeyPair& pair) {
  pair.publicKeyFile = dir + "/" + name + ".pub";
  pair.secretKeyFile = dir + "/" + name + ".key";
  std::string out;
  return run({"minisign", "-G", "-W", "-p", pair.publicKeyFile, "-s", pair.secretKeyFile},
             &out) == 0;
}

bool signFile(const std::string& file, const std::string& secretKeyFile, bool legacy) {
  std::vector<std::string> argv = {"minisign", "-S", "-s", secretKeyFile, "-m", file,
                                   "-x", file + ".minisig", "-t", "file:test"};
  if (legacy) argv.push_back("-l");
  std::string out;
  return run(argv, &out) == 0;
}

bool signPackage(const std::string& file, const std::string& secretKeyFile, const char* version,
                 const std::string& fileName) {
  // Version 1.0.177 with the default file name gives "timestamp:1", "file:corepkg-osx.zip" and
  // "version:1.0.177", separated by tabs.
  std::string comment = "timestamp:1\tfile:" + fileName;
  if (version != nullptr) comment += std::string("\tversion:") + version;
  std::string out;
  return run({"minisign", "-S", "-s", secretKeyFile, "-m", file, "-x", file + ".minisig", "-t",
              comment},
             &out) == 0;
}

std::vector<std::string> withoutStagingNames(std::vector<std::string> lines) {
  const std::string marker = "Core-staging.";
  for (std::string& line : lines) {
    for (size_t at = line.find(marker); at != std::string::npos;
         at = line.find(marker, at + 1)) {
      if (at + marker.size() + 6 <= line.size()) line.replace(at + marker.size(), 6, "*");
    }
  }
  return lines;
}

}  // namespace install_test
