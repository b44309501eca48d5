// Reading core.ini's small INI dialect from an open stream.
//
// Lines are read at most 1023 bytes at a time (a longer line counts as several), trimmed of
// blanks, and are either a section header "[name]", an entry "key = value", or ignored. The
// location is the last "location" entry of a section named exactly "install".
//
// Threads: no shared state; any thread.
#pragma once

#include <cstdio>
#include <string>

namespace coreini {

// True when the stream names a location; location is written only then.
[[nodiscard]] bool readInstallLocation(std::FILE* stream, std::string& location);

}  // namespace coreini
