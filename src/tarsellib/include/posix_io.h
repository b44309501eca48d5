// Whole reads and writes on a blocking descriptor, retried across signals (EINTR) and short
// transfers. Failures leave errno set for the caller's one log line.
//
//   if (!posix_io::writeAll(fd.get(), text.data(), text.size())) { DLOG("... %d", errno); }
//
// Any thread; each call only touches the descriptor it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace posix_io {

// Every byte, or false with errno (ENOSPC when the descriptor took nothing).
[[nodiscard]] bool writeAll(int fd, const void* data, size_t size);

// Appends everything up to end-of-file to out. False with errno on a read error, or with
// EFBIG once more than maxBytes would be appended (out then holds the first maxBytes).
[[nodiscard]] bool readAll(int fd, std::string& out, size_t maxBytes = SIZE_MAX);

// The descriptor itself when it is above 2, else a close-on-exec copy above 2 with the
// original closed: a process started with a standard descriptor closed hands out 0 to 2 for
// new ones, and those numbers get rebound (a child's dup2, someone reopening standard output).
// -1 with errno when no copy could be made (the original is closed then too).
[[nodiscard]] int aboveStandard(int fd);

}  // namespace posix_io
