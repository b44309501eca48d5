// Path arithmetic and file-system operations on POSIX paths ('/' only). Out arguments may be the
// same object as an input. File-system failures return false and log nothing; use getLastError
// right after.
//
//   std::string p;
//   osutil::concatPath(dir, "core.ini", p);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osutil {

std::string getLastError();  // "errno %d"
void concatPath(const std::string& a, const std::string& b, std::string& out);
void concatPath(const std::string& a, const std::string& b, const std::string& c, std::string& out);
void concatPath(const std::string& a, const std::string& b, const std::string& c,
                const std::string& d, std::string& out);
[[nodiscard]] bool makeDirs(const std::string& path);  // missing parts created 0700
[[nodiscard]] bool pathExists(const std::string& path);
[[nodiscard]] bool pathIsDir(const std::string& path);
void splitPath(const std::string& path, std::string& head, std::string& tail);
void splitDrive(const std::string& path, std::string& drive, std::string& rest);
void normPath(const std::string& path, std::string& out);
void normPathCase(const std::string& path, std::string& out);
[[nodiscard]] bool pathIsAbsolute(const std::string& path);
[[nodiscard]] bool pathIsUnder(const std::string& path, const std::string& base);
[[nodiscard]] bool deleteFile(const std::string& path);
[[nodiscard]] bool deleteDir(const std::string& path);
[[nodiscard]] bool deleteTree(const std::string& path);  // symlinks are removed, not followed
[[nodiscard]] bool rename(const std::string& from, const std::string& to);
[[nodiscard]] bool listDir(const std::string& path, std::vector<std::string>& out);
// The resident memory size of this process in bytes (osutil_linux.cpp).
[[nodiscard]] bool residentMemorySize(uint64_t& bytes);

}  // namespace osutil
