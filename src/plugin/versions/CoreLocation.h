// Where the core lives: core.ini in the plug-in directory, or the included core.
#pragma once

#include <string>

// core.ini sits in the plug-in directory and names the installed core; without it the included
// core (a "Core" directory beside the host application) may serve. Readers of core.ini take an
// exclusive advisory lock, so they never overlap. Any thread may call these.

// <plug-in directory>/core.ini; false (path untouched) when the plug-in directory can't be had.
[[nodiscard]] bool getCoreIniPath(std::string& path);
// The location core.ini names; directory is written only when the result is true.
[[nodiscard]] bool getCoreDirectoryFromIni(std::string& directory);
// core.ini's location, else (when allowIncluded) the included core if it exists. Logs which.
[[nodiscard]] bool getCoreDirectory(std::string& directory, bool allowIncluded);
