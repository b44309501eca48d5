// core.ini contents: reading never crashes, and a found location is trimmed and no longer than
// one read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CoreIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\0');  // fmemopen refuses an empty buffer
  std::FILE* stream = fmemopen(text.data(), size == 0 ? 1 : size, "r");
  if (stream == nullptr) abort();
  std::string location = "untouched";
  const bool found = coreini::readInstallLocation(stream, location);
  std::fclose(stream);
  if (!found) {
    if (location != "untouched") abort();
    return 0;
  }
  if (location.size() > 1023) abort();
  if (!location.empty()) {
    const std::string blanks = " \t\r\n";
    if (blanks.find(location.front()) != std::string::npos) abort();
    if (blanks.find(location.back()) != std::string::npos) abort();
  }
  return 0;
}
