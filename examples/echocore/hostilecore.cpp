// A core that misbehaves on purpose, for the tests of the core link under hostile load. Started
// like any core; the page's first startup text chooses what it does (argv[6]):
//   flood-small  sends 10-byte frames as fast as it can, never reading
//   flood-1k     the same with frames of about 1 KB
//   flood-1m     the same with frames of about 1 MiB
//   never-read   sends one "ready" frame, then never reads its socket
//   huge-length  announces a frame of almost 4 GB and sends two bytes of it
//   huge-start   the same, sending its first 256 KiB (more than the plug-in reads before it
//                sizes the frame); once the plug-in has read it all, also makes the file
//                "taken-<second startup text>" in the plug-in directory
//   huge-whole   sends one frame of 256 MiB, whole, then waits
//   grandchild   forks a grandchild that keeps the socket, sends "ready" from it, and ends
//   slow-start   echoes the first frame, then reads nothing until a file "go" appears in the
//                plug-in directory, then echoes like the echo core: a core that does not keep
//                up at first
//   anything else: echoes every frame, like the echo core
// Floods number their frames (the version field, from 0) and print "blocked after N frames"
// on standard output (python-debug.log) the first time the socket is full; once the socket has
// stayed full for 300 ms (the plug-in has stopped reading) they also make the file
// "stalled-<second startup text>" in the plug-in directory, so many floods can be told apart.
// Every mode ends once the plug-in's end is closed.
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "echo_loop.h"

namespace {

void putBigEndian(uint32_t value, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::string frame(const std::string& json, const std::string& className, uint32_t version) {
  std::string out;
  putBigEndian(static_cast<uint32_t>(json.size() + className.size() + 6), out);
  out += json;
  out.push_back('\0');
  out += className;
  out.push_back('\0');
  putBigEndian(version, out);
  return out;
}

// Until the plug-in's end is gone (a hang-up); never reads.
void waitForHangUp(int fd) {
  struct pollfd p = {fd, POLLRDHUP, 0};
  while (poll(&p, 1, -1) >= 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0) {
  }
}

void markStalled(const std::string& path) {
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (out >= 0) close(out);
}

int flood(int fd, size_t padding, const std::string& stalledPath) {
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool reported = false;
  bool stalled = false;
  const std::string pad(padding, 'x');
  for (uint32_t n = 0;; ++n) {
    const std::string bytes = frame("{\"p\":\"" + pad + "\"}", "flood", n);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EAGAIN) {
        if (!reported) {
          std::printf("blocked after %u frames\n", n);
          std::fflush(stdout);
          reported = true;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        if (!stalled && poll(&p, 1, 300) == 0) {
          markStalled(stalledPath);
          stalled = true;
        }
        (void)poll(&p, 1, -1);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      return 0;  // the plug-in's end is gone
    }
  }
}

bool sendReady(int fd) {
  const std::string bytes = frame("{}", "ready", 0);
  return writeAll(fd, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "hostilecore: expected the plug-in's argument vector\n");
    return 2;
  }
  const int fd = socketFromConfig(std::string(argv[5]) + "/core-instance.json");
  if (fd < 0) {
    std::fprintf(stderr, "hostilecore: no ui_connection in core-instance.json\n");
    return 2;
  }
  const std::string mode = argv[6];
  const std::string stalledPath = std::string(argv[5]) + "/stalled-" + argv[7];
  if (mode == "flood-small") return flood(fd, 2, stalledPath);
  if (mode == "flood-1k") return flood(fd, 1000, stalledPath);
  if (mode == "flood-1m") return flood(fd, 1 << 20, stalledPath);
  if (mode == "never-read") {
    if (!sendReady(fd)) return 1;
    waitForHangUp(fd);
    return 0;
  }
  if (mode == "huge-length" || mode == "huge-start") {
    std::string bytes;
    putBigEndian(0xFFFFFFF0u, bytes);
    bytes += mode == "huge-length" ? std::string("{}") : std::string(256 * 1024, 'x');
    if (!writeAll(fd, bytes.data(), bytes.size())) return 1;
    if (mode == "huge-start") {
      // Said once the plug-in has read every byte sent (nothing left in the socket).
      int unread = 1;
      while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) {
        (void)usleep(1000);
      }
      std::printf("start taken\n");
      std::fflush(stdout);
      markStalled(std::string(argv[5]) + "/taken-" + argv[7]);
    }
    waitForHangUp(fd);
    return 0;
  }
  if (mode == "huge-whole") {
    constexpr uint32_t kBody = 256u << 20;
    std::string header;
    putBigEndian(kBody, header);
    if (!writeAll(fd, header.data(), header.size())) return 1;
    const std::string piece(1 << 20, 'x');
    for (uint32_t sent = 0; sent < kBody; sent += piece.size()) {
      if (!writeAll(fd, piece.data(), piece.size())) return 0;  // the plug-in ended the link
    }
    waitForHangUp(fd);
    return 0;
  }
  if (mode == "grandchild") {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      std::printf("grandchild %d\n", static_cast<int>(getpid()));
      std::fflush(stdout);
      (void)sendReady(fd);
      waitForHangUp(fd);
      _exit(0);
    }
    return 0;
  }
  if (mode == "slow-start") {
    std::string first(4, '\0');
    if (readAll(fd, &first[0], 4) != 1) return 1;
    const auto* b = reinterpret_cast<const unsigned char*>(first.data());
    const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    first.resize(4 + length);
    if (readAll(fd, &first[4], length) != 1 || !writeAll(fd, first.data(), first.size())) return 1;
    const std::string go = std::string(argv[5]) + "/go";
    while (access(go.c_str(), F_OK) != 0) {
      (void)usleep(1000);
    }
  }
  return echoFrames(fd);
}
