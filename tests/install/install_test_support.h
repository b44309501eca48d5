// Helpers for the installer tests: files, child processes, a local HTTP server, and zip
// archives written with minizip's own writer so every field can be set.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace install_test {

bool exists(const std::string& path);
bool removeTree(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> listNames(const std::string& dir);

// Runs argv (argv[0] looked up on PATH) and returns its exit status, or -1. Output goes to
// `output` when given, else to the test's own streams.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// The Python interpreter of the build and the corepkg tool.
std::string python();
std::string corepkgTool();

// http_fixture.py serving root on 127.0.0.1, started by the constructor (check ok()) and
// stopped by the destructor.
class HttpServer {
 public:
  explicit HttpServer(const std::string& root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" + path
  std::string url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int unusedPort();

struct ZipEntry {
  std::string name;
  std::string data;
  int host = 3;             // high byte of "version made by": 3 Unix, 0 DOS, 10 NTFS
  unsigned mode = 0100644;  // Unix mode in the upper 16 bits of the external attributes
  int year = 2021, month = 2, day = 4, hour = 5, minute = 6, second = 8;  // month 0 to 11
  bool stored = false;      // store instead of deflate
  bool badCrc = false;      // record a wrong CRC (stored data)
  unsigned long declaredSize = 0;  // record this uncompressed size instead (stored data)
  // data is a raw deflate stream, written as it is as a deflated entry with crc and
  // declaredSize recorded for it
  bool preDeflated = false;
  unsigned long crc = 0;
};

// Writes a zip archive holding exactly the entries, in order.
bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// A minisign key pair without password in dir ("name.pub", "name.key").
struct KeyPair {
  std::string publicKeyFile;
  std::string secretKeyFile;
};
bool makeKeyPair(const std::string& dir, const std::string& name, KeyPair& pair);
// Signs with minisign (prehashed, or the legacy form) into file + ".minisig".
bool signFile(const std::string& file, const std::string& secretKeyFile, bool legacy = false);
// Signs a core package as the publishing tool does: the trusted comment names the file
// "corepkg-osx.zip" and the version (left out when version is null).
bool signPackage(const std::string& file, const std::string& secretKeyFile, const char* version,
                 const std::string& fileName = "corepkg-osx.zip");
// "Core-staging.XXXXXX" in each line replaced by "Core-staging.*".
std::vector<std::string> withoutStagingNames(std::vector<std::string> lines);

}  // namespace install_test
