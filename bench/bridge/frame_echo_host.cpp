// The minimal bridge's host: writes every native-messaging frame it reads back unchanged (a
// 32-bit length in the machine's order, then that many bytes of JSON), reading ahead and
// writing each run of whole frames with one write. No parsing, no threads.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

uint32_t lengthAt(const char* at) {
  uint32_t length;
  std::memcpy(&length, at, 4);
  return length;
}

bool writeAll(const char* at, size_t count) {
  while (count > 0) {
    const ssize_t n = write(1, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  size_t capacity = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t begin = 0;
  size_t end = 0;
  for (;;) {
    size_t whole = begin;
    while (end - whole >= 4 && end - whole - 4 >= lengthAt(buffer.get() + whole)) {
      whole += 4 + size_t{lengthAt(buffer.get() + whole)};
    }
    if (whole > begin && !writeAll(buffer.get() + begin, whole - begin)) return 0;
    begin = whole;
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
    const ssize_t n = read(0, buffer.get() + end, capacity - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    end += static_cast<size_t>(n);
  }
}
