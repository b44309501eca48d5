/*
 * Copies length-prefixed frames from a socket back to it, one at a time. echoFrames reads a 4-byte
 * header, then the body it announces, and sends both from one buffer; readAll and writeAll hide
 * short transfers and interrupted calls from it.
 */
#include "echo_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

int readAll(int fd, char* at, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, at + done, count - done);
    if (n == 0) {
      return done == 0 ? 0 : -1;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

bool writeAll(int fd, const char* at, size_t count) {
  while (count > 0) {
    // With MSG_NOSIGNAL a closed peer makes send fail, where SIGPIPE would by default end the
    // process.
    const ssize_t n = send(fd, at, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int echoFrames(int fd) {
  std::vector<char> frame;
  for (;;) {
    frame.resize(4);
    const int got = readAll(fd, frame.data(), 4);
    if (got == 0) {
      return 0;
    }
    if (got < 0) {
      return 1;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    // Big-endian, body only: 00 00 01 02 means 258 bytes, so the buffer grows to 262.
    const uint32_t length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                            (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    frame.resize(4 + static_cast<size_t>(length));
    if (readAll(fd, frame.data() + 4, length) != 1 && length != 0) {
      return 1;
    }
    if (!writeAll(fd, frame.data(), frame.size())) {
      return 1;
    }
  }
}

int socketFromConfig(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "\"ui_connection\": \"";
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at != std::string::npos) {
      // key ends with the value's opening quote, and atoi stops at the closing one.
      return std::atoi(line.c_str() + at + key.size());
    }
  }
  return -1;
}
