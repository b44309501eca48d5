// Any bytes as a zip archive: extraction must neither crash nor write outside its destination.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zip.h"

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// One fixed directory in the working directory (the build tree), emptied at start, so runs
// leave nothing behind elsewhere.
const std::string kSandbox = "fuzz-unzip-sandbox";

// Only the archive and the destination may exist in the sandbox.
void checkNothingOutside(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "in.zip" && name != "dest") {
      std::fprintf(stderr, "written outside the destination: %s\n", name.c_str());
      std::abort();
    }
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nftw(kSandbox.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (mkdir(kSandbox.c_str(), 0700) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = kSandbox;
  const std::string archive = dir + "/in.zip";
  const std::string dest = dir + "/dest";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  nftw(dest.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (mkdir(dest.c_str(), 0700) != 0) std::abort();
  (void)zip::unzip(archive.c_str(), dest.c_str(), 0700);
  checkNothingOutside(dir);
  // Within limits as the installer sets them (small here), the same must hold.
  nftw(dest.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (mkdir(dest.c_str(), 0700) != 0) std::abort();
  zip::UnzipLimits limits;
  limits.maxTotalBytes = 1 << 20;
  limits.maxEntries = 64;
  limits.checkFreeSpace = true;
  (void)zip::unzip(archive.c_str(), dest.c_str(), 0700, limits);
  checkNothingOutside(dir);
  return 0;
}
