// The lock that keeps a core directory while cores use it: every start takes it shared (before
// it lets go of core.ini's lock, so no install can switch and delete in between) and hands it
// to the core process, which holds it for its whole life; whoever deletes an old core
// directory takes it exclusive, without waiting, and leaves a directory in use for later.
//
// The lock is an advisory flock on the directory itself (no file is added to a core). A core
// that closes the descriptor it inherited (see CoreLaunch) gives up its protection.
//
//   ScopedFd held;
//   if (core_directory_lock::exclusive(dir, held) == core_directory_lock::Result::kLocked) {
//     ... delete dir ...
//   }
//
// Threads: no shared state; any thread. Neither call ever waits.
#pragma once

#include <string>

#include "ScopedFd.h"

namespace core_directory_lock {

enum class Result { kLocked, kBusy, kFailed };

// A start's lock: kBusy while the directory is being deleted, kFailed (errno) when it cannot be
// opened. The descriptor is close-on-exec; the launch maps it into the core.
[[nodiscard]] Result shared(const std::string& directory, ScopedFd& held);
// A deletion's lock, on the directory itself (a link there is not followed: it fails).
[[nodiscard]] Result exclusive(const std::string& directory, ScopedFd& held);

}  // namespace core_directory_lock
