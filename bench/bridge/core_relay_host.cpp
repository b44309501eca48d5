// The least a host with a core behind it can be: one thread and one poll loop that passes each
// native-messaging frame to an echo core over a socket pair, as the body of a core frame (class
// "echo", version 1), and passes each frame the core sends back to the browser as the native
// frame it came from. No JSON, no link threads; the core runs the echo core's own loop. What
// plumo-host adds beyond the two hops is plumo-host against this.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "echo_loop.h"

namespace {

constexpr char kClass[] = "echo";
constexpr size_t kTrailer = 1 + sizeof kClass - 1 + 1 + 4;  // 0, class, 0, version

// Bytes read ahead from one descriptor and bytes waiting to go to another.
struct Stream {
  std::string in;
  std::string out;
  size_t sent = 0;
};

uint32_t nativeLength(const char* at) {
  uint32_t length;
  std::memcpy(&length, at, 4);
  return length;
}

uint32_t coreLength(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void putCoreLength(std::string& out, uint32_t length) {
  const char bytes[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(bytes, 4);
}

// Each whole native frame of `from` as a core frame onto `to`.
void toCore(std::string& from, std::string& to) {
  size_t at = 0;
  while (from.size() - at >= 4 && from.size() - at - 4 >= nativeLength(from.data() + at)) {
    const uint32_t length = nativeLength(from.data() + at);
    putCoreLength(to, static_cast<uint32_t>(length + kTrailer));
    to.append(from, at + 4, length);
    to += '\0';
    to += kClass;
    to += '\0';
    putCoreLength(to, 1);
    at += 4 + length;
  }
  from.erase(0, at);
}

// Each whole core frame of `from` as the native frame it carries onto `to`.
void toBrowser(std::string& from, std::string& to) {
  size_t at = 0;
  while (from.size() - at >= 4 && from.size() - at - 4 >= coreLength(from.data() + at)) {
    const uint32_t length = coreLength(from.data() + at);
    const uint32_t body = length - static_cast<uint32_t>(kTrailer);
    to.append(reinterpret_cast<const char*>(&body), 4);
    to.append(from, at + 4, body);
    at += 4 + length;
  }
  from.erase(0, at);
}

// False at end of input or on an error.
bool readInto(int fd, std::string& in) {
  char buffer[256 * 1024];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  in.append(buffer, static_cast<size_t>(n));
  return true;
}

bool writeFrom(int fd, Stream& s) {
  const ssize_t n = write(fd, s.out.data() + s.sent, s.out.size() - s.sent);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  s.sent += static_cast<size_t>(n);
  if (s.sent == s.out.size()) {
    s.out.clear();
    s.sent = 0;
  }
  return true;
}

}  // namespace

int main() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  const pid_t core = fork();
  if (core < 0) return 1;
  if (core == 0) {
    close(pair[0]);
    _exit(echoFrames(pair[1]));
  }
  close(pair[1]);
  const int sock = pair[0];
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  Stream browser;  // in: from the browser; out: to the browser
  Stream coreSide;  // in: from the core; out: to the core
  for (;;) {
    struct pollfd fds[4] = {{0, POLLIN, 0},
                            {sock, POLLIN, 0},
                            {coreSide.out.empty() ? -1 : sock, POLLOUT, 0},
                            {browser.out.empty() ? -1 : 1, POLLOUT, 0}};
    if (poll(fds, 4, -1) < 0 && errno != EINTR) return 1;
    if (fds[0].revents != 0) {
      if (!readInto(0, browser.in)) return 0;
      toCore(browser.in, coreSide.out);
    }
    if (fds[1].revents != 0) {
      if (!readInto(sock, coreSide.in)) return 1;
      toBrowser(coreSide.in, browser.out);
    }
    // Written at once where the descriptor takes it; the poll waits for room otherwise.
    if (!coreSide.out.empty() && !writeFrom(sock, coreSide)) return 1;
    if (!browser.out.empty() && !writeFrom(1, browser)) return 0;
  }
}
