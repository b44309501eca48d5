#include "check_version.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/regex.hpp>

#include "CoreLocation.h"
#include "Log.h"
#include "osutil.h"
#include "tarsel_version.h"
#include "textutil.h"

namespace {

// fgets keeps the line end, so parse has to strip '\n', and '\r' too when the file has CRLF lines.
const char kBlanks[] = " \t\r\n";
// version.txt: only the first line, at most this many bytes of it plus the terminating zero.
constexpr int kVersionLineBuffer = 256;

// True for an empty piece as well, which lets pieceValue turn it into 0.
bool isAsciiDigits(const std::string& piece) {
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// An empty piece is 0. A value beyond 32 bits is refused rather than wrapped, so a mangled
// version never compares equal to a real one by accident.
bool pieceValue(const std::string& piece, uint32_t& value) {
  uint64_t v = 0;
  for (char c : piece) {
    // v is at most 4294967295 before this step, so the product stays far within 64 bits;
    // 4294967296 is the first value refused. The piece must hold digits only, which parse checks
    // first.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) {
      return false;
    }
  }
  value = static_cast<uint32_t>(v);
  return true;
}

const char* verdict(bool result) { return result ? "true" : "false"; }

// The first line of the file, or false when the file is empty.
bool readFirstLine(std::FILE* file, std::string& line) {
  char buffer[kVersionLineBuffer];
  if (std::fgets(buffer, sizeof buffer, file) == nullptr) {
    return false;
  }
  line = buffer;
  return true;
}

}  // namespace

bool Version::parse(const std::string& text) {
  components_.clear();
  const std::string trimmed = textutil::strip(text, kBlanks);
  if (trimmed.empty()) {
    return true;
  }
  // Compiled on the first call only; C++11 makes that initialisation thread-safe, and the install
  // thread parses versions too.
  static const boost::regex separator("[.,]");
  std::vector<std::string> pieces;
  textutil::split(trimmed, pieces, separator, -1);
  for (const std::string& piece : pieces) {
    uint32_t value = 0;
    if (!isAsciiDigits(piece) || !pieceValue(piece, value)) {
      // Pieces already stored are dropped: "1.2.x" must not leave 1.2 behind, which would equal
      // 1.2.7.
      components_.clear();
      return false;
    }
    components_.push_back(value);
  }
  return true;
}

std::string Version::toString() const {
  std::string out;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += std::to_string(components_[i]);
  }
  return out;
}

// Only the shared leading components count: 1.2 equals both 1.2.7 and 1.2.8, though those two
// differ. The relation is therefore not transitive and does not suit map keys or removing
// duplicates.
bool Version::operator==(const Version& other) const {
  const size_t common = std::min(components_.size(), other.components_.size());
  for (size_t i = 0; i < common; ++i) {
    if (components_[i] != other.components_[i]) {
      return false;
    }
  }
  return true;
}

bool Version::isOlderThan(const Version& other) const {
  const size_t longest = std::max(components_.size(), other.components_.size());
  for (size_t i = 0; i < longest; ++i) {
    // 1.2 against 1.2.1 is read as 1.2.0 and is older, although == calls the two equal.
    const uint32_t mine = i < components_.size() ? components_[i] : 0;
    const uint32_t theirs = i < other.components_.size() ? other.components_[i] : 0;
    if (mine != theirs) {
      return mine < theirs;
    }
  }
  return false;
}

bool getPluginVersion(Version& out) { return out.parse(TARSEL_PLUGIN_VERSION); }

bool getCoreVersion(Version& out) {
  std::string coreDirectory;
  if (!getCoreDirectory(coreDirectory, true)) {
    return false;
  }
  return getCoreVersion(coreDirectory, out);
}

bool getCoreVersion(const std::string& coreDirectory, Version& out) {
  std::string keyFile;
  // The key file is required first, so a version.txt without it does not count as a core. out is
  // untouched until parse runs; a bad line leaves it empty.
  osutil::concatPath(coreDirectory, "Python", "bin/plumocore", keyFile);
  if (!osutil::pathExists(keyFile)) {
    DLOG("Key file does not exist: %s", keyFile.c_str());
    return false;
  }
  std::string versionFile;
  osutil::concatPath(coreDirectory, "version.txt", versionFile);
  std::FILE* file = std::fopen(versionFile.c_str(), "re");
  if (file == nullptr) {
    DLOG("Version file does not exist: %s", versionFile.c_str());
    return false;
  }
  std::string line;
  const bool read = readFirstLine(file, line);
  std::fclose(file);
  if (!read || !out.parse(line)) {
    DLOG("Version file has bad format: %s", versionFile.c_str());
    return false;
  }
  return true;
}

bool checkPluginBrowser() {
  DLOG("Returning %s.", "true");
  return true;
}

bool checkPluginVersion(const Version& required) {
  Version current;
  if (!getPluginVersion(current)) {
    DLOG("Returning false.");
    return false;
  }
  DLOG("Checking plugin version - current version = %s, required version = %s",
       current.toString().c_str(), required.toString().c_str());
  const bool result = current == required;
  DLOG("Returning %s", verdict(result));
  return result;
}

bool checkCoreVersion(const Version& required) {
  Version current;
  if (!getCoreVersion(current)) {
    DLOG("Returning false.");
    return false;
  }
  DLOG("Checking core version - current version = %s, required version = %s",
       current.toString().c_str(), required.toString().c_str());
  const bool result = current == required;
  DLOG("Returning %s", verdict(result));
  return result;
}

bool checkComponentVersion(int components, const std::string& version) {
  DLOG("Component(s): 0x%x", static_cast<unsigned>(components));
  Version required;
  if ((components & (kComponentPlugin | kComponentCore)) != 0 && !required.parse(version)) {
    DLOG("checkComponentVersion: Bad version number: %s", version.c_str());
    return false;
  }
  if ((components & kComponentPlugin) != 0 && !checkPluginVersion(required)) {
    return false;
  }
  if ((components & kComponentCore) != 0 && !checkCoreVersion(required)) {
    return false;
  }
  if ((components & kComponentBrowser) != 0) {
    (void)checkPluginBrowser();
  }
  return true;
}

std::string getPluginVersionString() {
  Version version;
  return getPluginVersion(version) ? version.toString() : std::string();
}

std::string getCoreVersionString() {
  Version version;
  return getCoreVersion(version) ? version.toString() : std::string();
}
