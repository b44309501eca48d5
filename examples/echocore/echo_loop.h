// The echo core's loop: reads whole frames from a socket and writes each back unchanged, until
// end-of-file. Shared by the echo core and the benchmark's bare-socket baseline, so both measure
// the same work on the core side.
#pragma once

#include <cstddef>
#include <string>

// Exactly count bytes, retrying interrupted calls. readAll: 1 done, 0 end-of-file before the
// first byte, -1 error or end-of-file inside the bytes.
int readAll(int fd, char* at, size_t count);
bool writeAll(int fd, const char* at, size_t count);

// 0 at end-of-file between frames, 1 on a cut frame or a write error.
int echoFrames(int fd);

// The core's socket: the "ui_connection" line of core-instance.json (`    "ui_connection": "7"`);
// -1 when there is none.
int socketFromConfig(const std::string& path);
