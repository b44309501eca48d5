// Version texts: parsing never crashes, a failed parse leaves the version empty, and what
// toString writes parses back to the same components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CoreLocation.h"
#include "check_version.h"

// Only the parser is fuzzed; the core lookup check_version.cpp links against finds nothing.
bool getCoreDirectory(std::string& /*directory*/, bool /*allowIncluded*/, ScopedFd* /*lock*/) {
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Version v;
  if (!v.parse(text)) {
    if (!v.components().empty()) abort();
    return 0;
  }
  Version again;
  if (!again.parse(v.toString()) || again.components() != v.components()) abort();
  if (!(v == again) || !(v == Version())) abort();
  return 0;
}
