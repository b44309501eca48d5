#include "echo_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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

namespace {

uint32_t lengthAt(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The end of the whole frames in [at, end).
const char* wholeFramesEnd(const char* at, const char* end) {
  while (end - at >= 4 && static_cast<size_t>(end - at) - 4 >= lengthAt(at)) {
    at += 4 + size_t{lengthAt(at)};
  }
  return at;
}

}  // namespace

int echoFrames(int fd) {
  // Reads ahead as much as the socket has and writes back every whole frame it holds in one
  // write; a frame bigger than the buffer grows it to the frame's size (never zero-filled).
  size_t capacity = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t begin = 0;
  size_t end = 0;
  for (;;) {
    const char* whole = wholeFramesEnd(buffer.get() + begin, buffer.get() + end);
    const size_t wholeBytes = static_cast<size_t>(whole - (buffer.get() + begin));
    if (wholeBytes > 0 && !writeAll(fd, buffer.get() + begin, wholeBytes)) {
      return 1;
    }
    begin += wholeBytes;
    const size_t kept = end - begin;
    const size_t needed = kept >= 4 ? 4 + size_t{lengthAt(buffer.get() + begin)} : 4;
    if (needed > capacity - begin) {
      if (needed > capacity) {
        std::unique_ptr<char[]> bigger(new char[needed]);
        std::memcpy(bigger.get(), buffer.get() + begin, kept);
        buffer = std::move(bigger);
        capacity = needed;
      } else {
        std::memmove(buffer.get(), buffer.get() + begin, kept);
      }
      begin = 0;
      end = kept;
    } else if (kept == 0) {
      begin = end = 0;
    }
    const ssize_t n = read(fd, buffer.get() + end, capacity - end);
    if (n == 0) {
      return begin == end ? 0 : 1;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    end += static_cast<size_t>(n);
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
