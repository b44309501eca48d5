// Paths resolved below a directory descriptor without following any link: what an archive or
// a download writes into a directory that another process of the user may also write (and
// plant links in) lands inside that directory or nowhere.
//
// Each call resolves with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has
// it, else by a walk that opens one component at a time with O_NOFOLLOW. Paths are relative,
// "/"-separated; "." and empty components are skipped, ".." is refused (EXDEV).
//
//   ScopedFd dir = beneath::openDirectory(base.get(), "a/b", /*create=*/true, 0775);
//   ScopedFd file = beneath::createFile(base.get(), "a/b/f.txt", 0666);
//
// Threads: no shared state beyond the testing switch; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "ScopedFd.h"

namespace beneath {

// An O_PATH descriptor of the directory at path below base (AT_FDCWD: the working directory;
// "" is base itself). With create, each missing level is made with mode first. Invalid, with
// errno set, when a level is missing, not a directory, or a link; then, with create,
// unreachable names the first level that could not be made or entered below one that was
// (empty when that was the last level).
[[nodiscard]] ScopedFd openDirectory(int base, const std::string& path, bool create, mode_t mode,
                                     std::string* unreachable = nullptr);

// A new regular file at path below base, open for writing and reading back. Its parent must
// be there already.
// An entry of that name (a file, a link, a hard link to anyone's file) is unlinked first and
// never written through; a directory there fails (EISDIR).
[[nodiscard]] ScopedFd createFile(int base, const std::string& path, mode_t mode);

// createFile of the one name leaf (no "/") in the directory open on parent, which the caller
// has already resolved below its base.
[[nodiscard]] ScopedFd createFileIn(int parent, const std::string& leaf, mode_t mode);

// Tests: false makes every call take the component walk, as on a kernel without openat2.
void useOpenat2ForTesting(bool use);

}  // namespace beneath
