// Version numbers of the plug-in and the installed core, and the checks the page asks for.
//
// Threads: Version is a plain value. The check functions keep no state; they run on the
// browser's main thread, and getCoreVersion also on the install thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A dotted version number of unsigned 32-bit components, most significant first. Two versions
// are equal when one is a prefix of the other, so the empty version equals every version.
class Version {
 public:
  Version() = default;
  Version(const Version&) = default;
  Version& operator=(const Version&) = default;

  // Components separated by '.' or ',', blanks allowed only at either end, an empty component
  // counting as 0. On failure the version is left empty.
  [[nodiscard]] bool parse(const std::string& text);
  std::string toString() const;
  bool operator==(const Version& other) const;
  // Ordering for the installer's downgrade check: component by component, a missing component
  // counting as 0 (so 1.0 and 1.0.0 are neither older nor newer than each other).
  [[nodiscard]] bool isOlderThan(const Version& other) const;
  // The same components, exactly (not the prefix rule of ==).
  [[nodiscard]] bool isIdenticalTo(const Version& other) const {
    return components_ == other.components_;
  }

  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

// Bits of the component mask the page passes to checkComponentVersion.
enum : int {
  kComponentPlugin = 1,
  kComponentCore = 2,
  kComponentBrowser = 4,
};

[[nodiscard]] bool getPluginVersion(Version& out);
// False when there is no core directory, no key file, no version file or a bad version file.
[[nodiscard]] bool getCoreVersion(Version& out);
// The version of the core in coreDirectory, with getCoreVersion's checks and log lines.
[[nodiscard]] bool getCoreVersion(const std::string& coreDirectory, Version& out);
[[nodiscard]] bool checkPluginBrowser();
[[nodiscard]] bool checkPluginVersion(const Version& required);
[[nodiscard]] bool checkCoreVersion(const Version& required);
[[nodiscard]] bool checkComponentVersion(int components, const std::string& version);
std::string getPluginVersionString();
std::string getCoreVersionString();
