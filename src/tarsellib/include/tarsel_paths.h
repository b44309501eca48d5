// The plug-in's well-known directories.
//
//   std::string dir;
//   if (tarsel_paths::getPluginDirectory(dir)) { ... }   // <data home>/Tarsel/Plugin, created
//
// On Linux the application-support directory is $XDG_DATA_HOME when absolute, else
// $HOME/.local/share, created (mode 0700, as the XDG base-directory rule asks) when missing;
// the host resources directory is the directory of /proc/self/exe.
#pragma once

#include <string>

namespace tarsel_paths {

[[nodiscard]] bool getPlatformWritableDirectory(std::string& out);
// The same, looked up once per process and cached (the first call is made on the main thread).
[[nodiscard]] bool getWritableDirectory(std::string& out);
// <writable>/Tarsel/Plugin, created when missing. out holds that path even on failure.
[[nodiscard]] bool getPluginDirectory(std::string& out);
// Opens dlog on plugin.log in the plug-in directory; only the first successful call in the
// process does anything, and a failed one is retried by the next. True only for the call that
// opened it, so the caller can start the log with its own first line. Main thread only.
[[nodiscard]] bool openPluginLog();
// The host application's resources directory; "./" and false when it can't be found.
[[nodiscard]] bool getIncludedComponentsDirectory(std::string& out);

namespace platform {
// The platform operations behind the functions above (tarsel_paths_linux.cpp).
[[nodiscard]] bool userApplicationSupportDirectory(std::string& out);
[[nodiscard]] bool hostResourcesDirectory(std::string& out);
// Makes the missing data directory dir (the application-support directory) as the platform's
// convention asks; false with the reason in why ("" when the platform makes none).
[[nodiscard]] bool createDataDirectory(const std::string& dir, std::string& why);
// The directory holding the target of the executable link (normally "/proc/self/exe"); false
// when the link can't be read or its target doesn't fit in 1024 bytes with its NUL.
[[nodiscard]] bool executableDirectory(const char* exeLink, std::string& out);
}  // namespace platform

// Forgets the cache of getWritableDirectory. Tests only.
void resetWritableDirectoryCacheForTesting();

}  // namespace tarsel_paths
