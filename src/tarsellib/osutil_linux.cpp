// The resident memory size, from /proc/self/statm.
#include <unistd.h>

#include <cstdio>

#include "osutil.h"

namespace osutil {

bool residentMemorySize(uint64_t& bytes) {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) {
    return false;
  }
  // The second field is the resident set, in pages.
  unsigned long long totalPages = 0;
  unsigned long long residentPages = 0;
  const int fields = std::fscanf(statm, "%llu %llu", &totalPages, &residentPages);
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (fields != 2 || pageSize <= 0) {
    return false;
  }
  bytes = static_cast<uint64_t>(residentPages) * static_cast<uint64_t>(pageSize);
  return true;
}

}  // namespace osutil
