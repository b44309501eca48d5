// Where the core lives: core.ini in the plug-in directory, or the included core.
//
// core.ini sits in the plug-in directory and names the installed core; without it the included
// core (a "Core" directory beside the host application) may serve. Readers and the writer take
// the same exclusive advisory lock on core.ini (FileLock: the inode is checked again after
// locking, because the writer replaces the file by rename). No caller waits for that lock more
// than kCoreIniLockTimeoutMs: a core.ini held longer by another process reads as "no core".
// Only a regular file is read, and only its first kCoreIniMaxBytes.
//
// Threads: any thread may call these; they block at most for the lock timeout.
#pragma once

#include <cstddef>
#include <string>

#include "ScopedFd.h"

constexpr int kCoreIniLockTimeoutMs = 2000;
constexpr size_t kCoreIniMaxBytes = 64 * 1024;

// <plug-in directory>/core.ini; false (path untouched) when the plug-in directory can't be had.
[[nodiscard]] bool getCoreIniPath(std::string& path);
// The location core.ini names; directory is written only when the result is true.
[[nodiscard]] bool getCoreDirectoryFromIni(std::string& directory);
// core.ini's location, else (when allowIncluded) the included core if it exists. Logs which.
// With startLock, as getCoreDirectoryForStart.
[[nodiscard]] bool getCoreDirectory(std::string& directory, bool allowIncluded,
                                    ScopedFd* startLock = nullptr);
// getCoreDirectory(directory, true) for a core start: also takes the directory's shared lock
// (CoreDirectoryLock.h) before core.ini's lock is let go. False when there is no core, or when
// the directory named is being deleted. startLock stays empty when the directory cannot be
// opened (the start then fails on its missing files).
[[nodiscard]] bool getCoreDirectoryForStart(std::string& directory, ScopedFd& startLock);
// Replaces core.ini atomically with "[install]\nlocation=<installDirectory>\n": a temporary file
// in the plug-in directory, flushed to disk, renamed over core.ini under its lock. A reader sees
// the old file or the new one, never a part. On failure core.ini is as it was (one log line).
[[nodiscard]] bool writeCoreIni(const std::string& installDirectory);
